/*
 * Gives each kind of cryptographic failure its own code under one domain; an internal error also
 * carries the caller's text about what failed.
 */
#include "platform/crypto/crypto_error.hpp"

namespace qm::CryptoError {

Error incorrectKeySize() {
    return Error(std::string(domain), incorrectKeySizeCode, "The key does not have the expected size");
}

Error randomUnavailable() {
    return Error(std::string(domain), randomUnavailableCode, "No secure random bytes are available");
}

Error internal(std::string what) { return Error(std::string(domain), internalCode, std::move(what)); }

bool isIncorrectKeySize(const Error& error) noexcept { return error.is(domain, incorrectKeySizeCode); }

}  // namespace qm::CryptoError
