// The account's billing state as the control plane describes it: the account
// record and the small records inside it. Decoded only, never written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/daily_free_status.hpp"

namespace qm {

// Traffic of the reserve entry.
struct PimBillingReserve {
    std::int64_t limitBytes = 0;
    std::int64_t usedBytes = 0;
    std::int64_t reservedBytes = 0;
    // An empty optional and one holding 0 are unequal, so an answer that moves from no value to 0
    // counts as a change and the account is published again.
    std::optional<std::int64_t> includedLimitBytes;
    std::optional<std::int64_t> purchasedRemainingBytes;
    // Kept and compared as text: two spellings of the same instant make the records unequal.
    std::optional<std::string> resetsAt;

    // Serves both directions: answers are decoded through this list, and
    // PimBillingStore::accountValue encodes the views' map from it. A member left out would still
    // take part in equality, but would keep its default and be absent from that map.
    static constexpr auto jsonFields() {
        return std::tuple{json::field("limitBytes", &PimBillingReserve::limitBytes),
                          json::field("usedBytes", &PimBillingReserve::usedBytes),
                          json::field("reservedBytes", &PimBillingReserve::reservedBytes),
                          json::field("includedLimitBytes", &PimBillingReserve::includedLimitBytes),
                          json::field("purchasedRemainingBytes", &PimBillingReserve::purchasedRemainingBytes),
                          json::field("resetsAt", &PimBillingReserve::resetsAt)};
    }
    // Feeds the equality of PimBillingAccount, which PimBillingStore::setAccount uses to stay
    // silent on an unchanged answer. A member whose type has no == would delete this operator and
    // stop that comparison from compiling.
    bool operator==(const PimBillingReserve&) const = default;
};

// Ordinary traffic; `resetsAt` is a date-time text the screens read.
struct PimBillingTraffic {
    std::int64_t usedBytes = 0;
    std::int64_t reservedBytes = 0;
    std::int64_t limitBytes = 0;
    std::string resetsAt;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("usedBytes", &PimBillingTraffic::usedBytes),
                          json::field("reservedBytes", &PimBillingTraffic::reservedBytes),
                          json::field("limitBytes", &PimBillingTraffic::limitBytes),
                          json::field("resetsAt", &PimBillingTraffic::resetsAt)};
    }
    bool operator==(const PimBillingTraffic&) const = default;
};

// One device seat; `id` is its identity and what a revocation names.
struct PimBillingDevice {
    // Comes back from the views through startRevokeDevice and is encoded into the request path
    // there, so it has to stay exactly as received.
    std::string id;
    std::string label;
    std::string platform;
    // Nothing here ties this to `allowed`: all four combinations can be held, so a reader has to
    // look at both.
    bool revoked = false;
    bool allowed = false;  // false beyond the account's seat limit

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &PimBillingDevice::id), json::field("label", &PimBillingDevice::label),
                          json::field("platform", &PimBillingDevice::platform),
                          json::field("revoked", &PimBillingDevice::revoked),
                          json::field("allowed", &PimBillingDevice::allowed)};
    }
    bool operator==(const PimBillingDevice&) const = default;
};

// One access entry of the account.
struct PimAccessItem {
    std::string id;
    std::string kind;
    std::string title;
    std::string source;
    std::string status;
    std::string start;
    std::string end;
    // Three states: absent, false and true. Testing the optional itself only tells whether a value
    // came.
    std::optional<bool> autoRenew;
    std::optional<std::int64_t> quantity;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &PimAccessItem::id),       json::field("kind", &PimAccessItem::kind),
                          json::field("title", &PimAccessItem::title), json::field("source", &PimAccessItem::source),
                          json::field("status", &PimAccessItem::status), json::field("start", &PimAccessItem::start),
                          json::field("end", &PimAccessItem::end),     json::field("autoRenew", &PimAccessItem::autoRenew),
                          json::field("quantity", &PimAccessItem::quantity)};
    }
    bool operator==(const PimAccessItem&) const = default;
};

// The answer of GET "v1/access/billing" and POST "v1/access/billing/purchase".
// `accountToken` and `purchaseAccountAliases` name the account store
// purchases belong to.
struct PimBillingAccount {
    std::optional<DailyFreeStatus> dailyFree;
    std::optional<PimBillingReserve> reserve;
    // Does not decide whether a purchase is taken over: handleTransaction reads `guest` of the
    // device access instead.
    std::optional<bool> guest;
    std::optional<std::vector<std::string>> checkoutPlanIDs;
    // The ownership check treats an absent list like an empty one, since neither can match.
    // Equality does tell them apart.
    std::optional<std::vector<std::string>> purchaseAccountAliases;
    std::optional<std::vector<PimAccessItem>> accessItems;
    std::optional<std::vector<std::string>> accessDetails;
    // Lower-cased before it is compared with a transaction's owner token, so "AB12" here matches
    // "ab12" there; the text itself is stored unchanged.
    std::string accountToken;
    std::string expiresAt;
    std::int64_t deviceLimit = 0;
    // Order counts in equality: the same seats in another order make a different account and lead
    // to accountChanged.
    std::vector<PimBillingDevice> devices;
    PimBillingTraffic traffic;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("dailyFree", &PimBillingAccount::dailyFree),
                          json::field("reserve", &PimBillingAccount::reserve),
                          json::field("guest", &PimBillingAccount::guest),
                          json::field("checkoutPlanIDs", &PimBillingAccount::checkoutPlanIDs),
                          json::field("purchaseAccountAliases", &PimBillingAccount::purchaseAccountAliases),
                          json::field("accessItems", &PimBillingAccount::accessItems),
                          json::field("accessDetails", &PimBillingAccount::accessDetails),
                          json::field("accountToken", &PimBillingAccount::accountToken),
                          json::field("expiresAt", &PimBillingAccount::expiresAt),
                          json::field("deviceLimit", &PimBillingAccount::deviceLimit),
                          json::field("devices", &PimBillingAccount::devices),
                          json::field("traffic", &PimBillingAccount::traffic)};
    }
    // Compares the whole tree, nested records and lists included, so a single changed `usedBytes`
    // in `traffic` is enough to publish the account again.
    bool operator==(const PimBillingAccount&) const = default;
};

}  // namespace qm
