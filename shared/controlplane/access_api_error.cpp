/*
 * Builds and recognises the three control-plane errors, which are told apart by domain and code
 * alone, so their texts can change without affecting the checks; a rejection also carries the HTTP
 * status it was given.
 */
#include "shared/controlplane/access_api_error.hpp"

namespace qm::AccessAPIError {

Error rejected(std::int64_t status, std::string message) {
    return Error(std::string(domain), rejectedCode, std::move(message), status);
}

Error unavailable() { return Error(std::string(domain), unavailableCode, std::string(unavailableText)); }

Error uncertain() { return Error(std::string(domain), uncertainCode, std::string(uncertainText)); }

bool isRejected(const Error& error) noexcept { return error.is(domain, rejectedCode); }
bool isUnavailable(const Error& error) noexcept { return error.is(domain, unavailableCode); }
bool isUncertain(const Error& error) noexcept { return error.is(domain, uncertainCode); }

}  // namespace qm::AccessAPIError
