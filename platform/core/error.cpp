/*
 * Implements the shared Error value, its JSON form and the functions that build errors of each
 * domain. toJson and fromJson are a pair: an absent status is left out on writing and accepted on
 * reading. A malformed error object is itself reported as an Error of the JSON domain.
 * Cancellation is recognised by domain and code, not by text, so cancelledError and isCancellation
 * must keep using the same pair.
 */
#include "platform/core/error.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

namespace qm {

Error::Error(std::string domain, std::int64_t code, std::string text,
             std::optional<std::int64_t> status)
    : domain_(std::move(domain)), code_(code), text_(std::move(text)), status_(status) {}

bool Error::is(std::string_view domain, std::int64_t code) const noexcept {
    return domain_ == domain && code_ == code;
}

bool Error::isCancellation() const noexcept {
    return is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::cancelled));
}

nlohmann::ordered_json Error::toJson() const {
    nlohmann::ordered_json json{{"domain", domain_}, {"code", code_}, {"text", text_}};
    if (status_) json["status"] = *status_;
    return json;
}

Error Error::fromJson(const nlohmann::ordered_json& json) {
    // The presence checks must come before the `[]` reads: on a const object, nlohmann's
    // operator[] with a missing key is undefined behaviour.
    if (!json.is_object() || !json.contains("domain") || !json.contains("code") ||
        !json.contains("text") || !json["domain"].is_string() ||
        !json["code"].is_number_integer() || !json["text"].is_string()) {
        throw decodingError(DecodingCode::dataCorrupted, "not an error object");
    }
    std::optional<std::int64_t> status;
    if (auto it = json.find("status"); it != json.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw decodingError(DecodingCode::typeMismatch, "status");
        status = it->get<std::int64_t>();
    }
    return Error(json["domain"].get<std::string>(), json["code"].get<std::int64_t>(),
                 json["text"].get<std::string>(), status);
}

Error decodingError(DecodingCode code, std::string text) {
    return Error(std::string(ErrorDomain::json), static_cast<std::int64_t>(code), std::move(text));
}

Error fileError(int errnoValue, std::string text) {
    // Appends the system's text for the errno value, so ENOENT with "open x" reads "open x: No
    // such file or directory" on Linux.
    return Error(std::string(ErrorDomain::file), errnoValue,
                 std::move(text) + ": " + std::generic_category().message(errnoValue));
}

Error netError(NetCode code, std::string text) {
    return Error(std::string(ErrorDomain::net), static_cast<std::int64_t>(code), std::move(text));
}

Error cancelledError() { return netError(NetCode::cancelled, "cancelled"); }

// An exception_ptr shows its type only when rethrown. The catch-all keeps foreign exceptions from
// leaving this noexcept function, and a null pointer counts as no cancellation.
bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.isCancellation();
    } catch (...) {
        return false;
    }
}

}  // namespace qm
