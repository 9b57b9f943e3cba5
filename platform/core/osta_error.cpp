/*
 * Builds errors that share one domain and differ by code, and tells them apart again by domain and
 * code together, so the text plays no part in recognising a kind.
 */
#include "platform/core/osta_error.hpp"

namespace qm::OstaError {

Error message(std::string text) { return Error(std::string(domain), messageCode, std::move(text)); }

Error permanent(std::string text) { return Error(std::string(domain), permanentCode, std::move(text)); }

Error trafficExhausted() {
    return Error(std::string(domain), trafficExhaustedCode, std::string(trafficExhaustedText));
}

bool isMessage(const Error& error) noexcept { return error.is(domain, messageCode); }
bool isPermanent(const Error& error) noexcept { return error.is(domain, permanentCode); }
bool isTrafficExhausted(const Error& error) noexcept { return error.is(domain, trafficExhaustedCode); }

}  // namespace qm::OstaError
