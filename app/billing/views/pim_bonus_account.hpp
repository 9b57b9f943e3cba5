// The signed-in account's referral bonuses, as GET "v1/customer/bonuses"
// answers them (amounts in kopecks; one bonus is one rouble), and the answer
// of the web account link.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

struct PimBonusAccount {
    struct Settings {
        bool enabled = false;
        std::int64_t giftDays = 0;
        std::int64_t firstPaymentBonus = 0;
        std::int64_t firstPaymentMinimumRubles = 0;

        static constexpr auto jsonFields() {
            return std::tuple{json::field("enabled", &Settings::enabled), json::field("giftDays", &Settings::giftDays),
                              json::field("firstPaymentBonus", &Settings::firstPaymentBonus),
                              json::field("firstPaymentMinimumRubles", &Settings::firstPaymentMinimumRubles)};
        }
        bool operator==(const Settings&) const = default;
    };

    std::int64_t availableKopecks = 0;
    std::int64_t pendingKopecks = 0;
    std::int64_t invited = 0;
    // The personal invitation link.
    std::string url;
    // The invitation's QR picture in Base64, bare or as a data URL.
    std::string qrSrc;
    Settings settings;

    static constexpr auto jsonFields() {
        using A = PimBonusAccount;
        return std::tuple{json::field("availableKopecks", &A::availableKopecks),
                          json::field("pendingKopecks", &A::pendingKopecks), json::field("invited", &A::invited),
                          json::field("url", &A::url), json::field("qrSrc", &A::qrSrc),
                          json::field("settings", &A::settings)};
    }
    bool operator==(const PimBonusAccount&) const = default;
};

// POST "v1/access/billing/web-link".
struct PimWebLink {
    std::string url;

    static constexpr auto jsonFields() { return std::tuple{json::field("url", &PimWebLink::url)}; }
};

}  // namespace qm
