#pragma once

// The bodies the app sends to sign a device in and to delete its account;
// each is a JSON object of strings. The paths are beside them. "platform"
// is the value the service expects of this client family.

#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm::AccessAPI {

inline constexpr std::string_view emailRequestPath = "v1/auth/email/request";
inline constexpr std::string_view emailLoginPath = "v1/auth/email/login";
inline constexpr std::string_view reviewLoginPath = "v1/auth/review/login";
inline constexpr std::string_view appleChallengePath = "v1/auth/apple/challenge";
inline constexpr std::string_view deleteAccountPath = "v1/access/delete-account";
inline constexpr std::string_view signInPlatform = "macOS";

// Asks for a sign-in code by e-mail; answered by an EmailChallenge.
struct EmailCodeRequest {
    std::string email;
    std::string token;
    std::string requestID;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("email", &EmailCodeRequest::email),
                          json::field("token", &EmailCodeRequest::token),
                          json::field("requestID", &EmailCodeRequest::requestID)};
    }
};

// Signs in with the e-mailed code; answered by an AccessConfiguration.
struct EmailLogin {
    std::string challenge;
    std::string code;
    std::string token;
    std::string platform{signInPlatform};

    static constexpr auto jsonFields() {
        return std::tuple{json::field("challenge", &EmailLogin::challenge), json::field("code", &EmailLogin::code),
                          json::field("token", &EmailLogin::token), json::field("platform", &EmailLogin::platform)};
    }
};

// Signs a review account in; answered by an AccessConfiguration.
struct ReviewLogin {
    std::string username;
    std::string password;
    std::string token;
    std::string platform{signInPlatform};

    static constexpr auto jsonFields() {
        return std::tuple{json::field("username", &ReviewLogin::username),
                          json::field("password", &ReviewLogin::password),
                          json::field("token", &ReviewLogin::token), json::field("platform", &ReviewLogin::platform)};
    }
};

// Asks for an Apple sign-in challenge; answered by an AppleChallenge.
struct AppleChallengeRequest {
    std::string token;

    static constexpr auto jsonFields() { return std::tuple{json::field("token", &AppleChallengeRequest::token)}; }
};

// Deletes the account of the bearer token; answered by an Ack.
struct AccountDeletion {
    std::string confirm = "delete";

    static constexpr auto jsonFields() { return std::tuple{json::field("confirm", &AccountDeletion::confirm)}; }
};

}  // namespace qm::AccessAPI
