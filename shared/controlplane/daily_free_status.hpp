#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

// The daily free package: the offer and what is left of today's package. A
// package can be started exactly when `enabled` and `eligible` are both true.
struct DailyFreeStatus {
    bool enabled = false;
    std::optional<std::int64_t> rolloutPercent;
    bool registrationRequired = false;
    bool eligible = false;
    std::int64_t secondsRemaining = 0;
    std::int64_t bytesRemaining = 0;
    std::int64_t dailyMinutes = 0;
    std::int64_t dailyBytes = 0;
    // The renewal time exactly as the service writes it; not read as a date.
    std::string resetsAt;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("enabled", &DailyFreeStatus::enabled),
                          json::field("rolloutPercent", &DailyFreeStatus::rolloutPercent),
                          json::field("registrationRequired", &DailyFreeStatus::registrationRequired),
                          json::field("eligible", &DailyFreeStatus::eligible),
                          json::field("secondsRemaining", &DailyFreeStatus::secondsRemaining),
                          json::field("bytesRemaining", &DailyFreeStatus::bytesRemaining),
                          json::field("dailyMinutes", &DailyFreeStatus::dailyMinutes),
                          json::field("dailyBytes", &DailyFreeStatus::dailyBytes),
                          json::field("resetsAt", &DailyFreeStatus::resetsAt)};
    }
    bool operator==(const DailyFreeStatus&) const = default;
};

}  // namespace qm
