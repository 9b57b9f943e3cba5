#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

// The answer to an e-mail code request; decoded only.
struct EmailChallenge {
    std::string id;
    Date expiresAt;
    // Seconds until another code may be requested.
    std::int64_t retryAfter = 0;
    std::optional<std::string> delivery;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &EmailChallenge::id), json::field("expiresAt", &EmailChallenge::expiresAt),
                          json::field("retryAfter", &EmailChallenge::retryAfter),
                          json::field("delivery", &EmailChallenge::delivery)};
    }
    bool operator==(const EmailChallenge&) const = default;
};

}  // namespace qm
