// A tariff of the plan catalogue, the catalogue itself, and the answer to a
// device revocation. Decoded only, never written back.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"

namespace qm {

struct PimBillingPlan {
    std::string id;
    std::string title;
    std::int64_t rubles = 0;
    // "reserve_traffic": traffic of the reserve entry (kept in the Russian
    // storefront even without a store product).
    std::string kind;
    std::int64_t quantity = 0;
    // The store's product id; empty for a plan without one.
    std::string appleProduct;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &PimBillingPlan::id),         json::field("title", &PimBillingPlan::title),
                          json::field("rubles", &PimBillingPlan::rubles), json::field("kind", &PimBillingPlan::kind),
                          json::field("quantity", &PimBillingPlan::quantity),
                          json::field("appleProduct", &PimBillingPlan::appleProduct)};
    }
    bool operator==(const PimBillingPlan&) const = default;
};

// The answer of GET "v1/billing/plans": the plans in the server's order.
struct PimBillingCatalog {
    std::vector<PimBillingPlan> plans;

    static constexpr auto jsonFields() { return std::tuple{json::field("plans", &PimBillingCatalog::plans)}; }
};

// The answer to a device revocation; any decodable answer is an acceptance,
// whatever `ok` says.
struct PimBillingAck {
    bool ok = false;

    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &PimBillingAck::ok)}; }
};

}  // namespace qm
