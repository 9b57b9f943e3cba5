#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm {

// The one failure value of the system. Every error carries a domain, a code and
// the text shown to the user (or written to a journal); `status` holds the HTTP
// status of a rejected control-plane request. It is thrown as an exception,
// travels through coroutines unchanged and crosses the daemon socket as JSON.
class Error : public std::exception {
public:
    Error(std::string domain, std::int64_t code, std::string text,
          std::optional<std::int64_t> status = std::nullopt);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const std::optional<std::int64_t>& status() const noexcept { return status_; }

    bool is(std::string_view domain, std::int64_t code) const noexcept;
    bool isCancellation() const noexcept;

    const char* what() const noexcept override { return text_.c_str(); }

    nlohmann::ordered_json toJson() const;
    // Throws a decoding Error when `json` is not an error object.
    static Error fromJson(const nlohmann::ordered_json& json);

private:
    std::string domain_;
    std::int64_t code_;
    std::string text_;
    std::optional<std::int64_t> status_;
};

// Our own error domains.
namespace ErrorDomain {
inline constexpr std::string_view json = "com.quillmere.json";
inline constexpr std::string_view file = "com.quillmere.file";
inline constexpr std::string_view net = "com.quillmere.net";
}  // namespace ErrorDomain

// Codes of the JSON decoding domain.
enum class DecodingCode : std::int64_t {
    keyNotFound = 1,
    typeMismatch = 2,
    valueNotFound = 3,
    dataCorrupted = 4,
};

// Network codes follow the URL-loading codes so that callers can test them.
enum class NetCode : std::int64_t {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    cannotParseResponse = -1017,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    clientCertificateRequired = -1206,
};

Error decodingError(DecodingCode code, std::string text);
Error fileError(int errnoValue, std::string text);
Error netError(NetCode code, std::string text);
// The error every cancelled operation ends with.
Error cancelledError();

// True when the exception is an Error that means cancellation.
bool isCancellation(const std::exception_ptr& error) noexcept;

}  // namespace qm
