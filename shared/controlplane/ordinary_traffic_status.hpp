/*
 * Plain record of a traffic quota, with the JSON keys its members are coded under.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

// The traffic quota of the ordinary connection modes.
struct OrdinaryTrafficStatus {
    bool exhausted = false;
    std::optional<std::string> message;
    // Empty means that no figure was given, which is different from zero bytes left.
    std::optional<std::int64_t> remainingBytes;
    std::optional<Date> resetsAt;

    // A new member needs an entry here to take part in the JSON.
    static constexpr auto jsonFields() {
        return std::tuple{json::field("exhausted", &OrdinaryTrafficStatus::exhausted),
                          json::field("message", &OrdinaryTrafficStatus::message),
                          json::field("remainingBytes", &OrdinaryTrafficStatus::remainingBytes),
                          json::field("resetsAt", &OrdinaryTrafficStatus::resetsAt)};
    }
    bool operator==(const OrdinaryTrafficStatus&) const = default;
};

}  // namespace qm
