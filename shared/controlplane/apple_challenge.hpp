#pragma once

#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

// The answer to an Apple sign-in challenge request; decoded only.
struct AppleChallenge {
    std::string id;
    std::string nonce;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &AppleChallenge::id), json::field("nonce", &AppleChallenge::nonce)};
    }
    bool operator==(const AppleChallenge&) const = default;
};

}  // namespace qm
