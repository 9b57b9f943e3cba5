/*
 * Checks how strictly the service's billing answers are decoded into accounts, catalogues and
 * acknowledgements. Small builders make a valid JSON body, a test changes it, and decode() or
 * decodes() runs it through the service's coder. Unknown keys are ignored and optional ones may be
 * absent or null, but a missing or mistyped required value fails the whole answer, also when it
 * sits deep in a list.
 */
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/billing/pim_billing_account.hpp"
#include "app/billing/pim_billing_plan.hpp"
#include "platform/core/error.hpp"
#include "shared/controlplane/access_api.hpp"

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
T decode(const Json& body) {
    // The body is written out and parsed again, so numbers and nulls take the same way through
    // text as in a real answer.
    return json::decodeText<T>(body.dump(), AccessAPI::serviceCoder());
}
template <class T>
bool decodes(const Json& body) {
    try {
        decode<T>(body);
        return true;
    } catch (const Error&) {
        // Only the platform's Error counts as a refusal; any other exception gets through and
        // fails the test.
        return false;
    }
}

Json traffic() { return {{"usedBytes", 1}, {"reservedBytes", 2}, {"limitBytes", 3}, {"resetsAt", "2026-01-01T00:00:00Z"}}; }
Json accessItem() {
    // The optional autoRenew and quantity are left out, so a test can compare an entry with them
    // to one without.
    return {{"id", "i1"},       {"kind", "plan"},  {"title", "Месяц"}, {"source", "web"},
            {"status", "active"}, {"start", "2026-01-01T00:00:00Z"}, {"end", "2026-02-01T00:00:00Z"}};
}
// An account with only its required keys.
Json account() {
    return {{"accountToken", "Tok-1"},
            {"expiresAt", "2026-02-01T00:00:00.5Z"},
            {"deviceLimit", 3},
            {"devices", Json::array({{{"id", "d/1"}, {"label", "Mac"}, {"platform", "linux"}, {"revoked", false},
                                      {"allowed", true}}})},
            {"traffic", traffic()}};
}
Json plan(const std::string& id, const std::string& product) {
    return {{"id", id}, {"title", id}, {"rubles", 199}, {"kind", "traffic"}, {"quantity", 10}, {"appleProduct", product}};
}

TEST(PimBillingRecords, AccountWithOnlyRequiredKeysHasEveryOptionalAbsent) {
    const auto a = decode<PimBillingAccount>(account());
    // Each optional must be empty by itself: one that was filled with a default would make the
    // whole expression true.
    EXPECT_FALSE(a.dailyFree || a.reserve || a.guest || a.checkoutPlanIDs || a.purchaseAccountAliases ||
                 a.accessItems || a.accessDetails);
    EXPECT_EQ(a.accountToken, "Tok-1");
    EXPECT_EQ(a.expiresAt, "2026-02-01T00:00:00.5Z");  // a text, not a date
    ASSERT_EQ(a.devices.size(), 1u);
    EXPECT_EQ(a.devices[0].id, "d/1");
    EXPECT_EQ(a.traffic.limitBytes, 3);
}

TEST(PimBillingRecords, AccountWithEveryKeyNullOptionalsAndUnknownKeys) {
    auto body = account();
    // For an optional field null means the same as a missing key.
    body["guest"] = nullptr;
    // Both counts need more than 32 bits. 4294967297 is 2^32 + 1 and would turn into 1 if it were
    // cut to 32 bits.
    body["reserve"] = {{"limitBytes", 5'000'000'000LL}, {"usedBytes", 4'294'967'297LL}, {"reservedBytes", 0},
                       {"extra", {1, 2}}};
    body["purchaseAccountAliases"] = {"A", "b"};
    auto item = accessItem();
    item["autoRenew"] = true;
    item["quantity"] = 2;
    item["unknown"] = "x";
    body["accessItems"] = {item, accessItem()};
    // This is 2^53 + 1; a detour through a double would give a number ending in 992.
    body["traffic"]["limitBytes"] = 9'007'199'254'740'993LL;  // beyond a double's exact range
    body["whatever"] = {{"nested", true}};
    const auto a = decode<PimBillingAccount>(body);
    EXPECT_FALSE(a.guest);
    ASSERT_TRUE(a.reserve);
    EXPECT_EQ(a.reserve->limitBytes, 5'000'000'000LL);
    EXPECT_EQ(a.reserve->usedBytes, 4'294'967'297LL);
    EXPECT_FALSE(a.reserve->includedLimitBytes || a.reserve->purchasedRemainingBytes || a.reserve->resetsAt);
    EXPECT_EQ(a.traffic.limitBytes, 9'007'199'254'740'993LL);
    EXPECT_EQ(a.purchaseAccountAliases, (std::vector<std::string>{"A", "b"}));
    ASSERT_EQ(a.accessItems->size(), 2u);
    EXPECT_EQ((*a.accessItems)[0].autoRenew, true);
    EXPECT_EQ((*a.accessItems)[0].quantity, 2);
    // The first entry's values must not carry over to the second.
    EXPECT_FALSE((*a.accessItems)[1].autoRenew || (*a.accessItems)[1].quantity);
}

TEST(PimBillingRecords, AnyBrokenRequiredFieldFailsTheWholeAccount) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    // Wrong types are not converted: 2.5 is not cut to 2 and "3" is not read as a number. The byte
    // count is 2^64 - 1, which a signed 64-bit field cannot hold and a plain cast would turn into
    // -1. Optional parts are strict as well once present: guest may be null but not a text, and a
    // reserve or dailyFree needs all its required keys.
    const Case cases[] = {
        {"devices missing", [](Json& b) { b.erase("devices"); }},
        {"devices null", [](Json& b) { b["devices"] = nullptr; }},
        {"traffic without resetsAt", [](Json& b) { b["traffic"].erase("resetsAt"); }},
        {"accountToken a number", [](Json& b) { b["accountToken"] = 7; }},
        {"deviceLimit fractional", [](Json& b) { b["deviceLimit"] = 2.5; }},
        {"deviceLimit a string", [](Json& b) { b["deviceLimit"] = "3"; }},
        {"byte count beyond 64 bits", [](Json& b) { b["traffic"]["usedBytes"] = 18'446'744'073'709'551'615ULL; }},
        {"device revoked null", [](Json& b) { b["devices"][0]["revoked"] = nullptr; }},
        {"guest a string", [](Json& b) { b["guest"] = "true"; }},
        {"access entry without end", [](Json& b) {
             auto item = accessItem();
             item.erase("end");
             b["accessItems"] = {item};
         }},
        {"reserve without reservedBytes", [](Json& b) { b["reserve"] = {{"limitBytes", 1}, {"usedBytes", 1}}; }},
        {"dailyFree missing a required key", [](Json& b) { b["dailyFree"] = {{"enabled", true}}; }},
    };
    for (const auto& c : cases) {
        // A fresh valid account for each case, so the one change is the only possible reason for
        // the failure.
        auto body = account();
        c.change(body);
        EXPECT_FALSE(decodes<PimBillingAccount>(body)) << c.what;
    }
}

TEST(PimBillingRecords, CatalogueKeepsServerOrderAndFailsWithOneBrokenPlan) {
    // The ids come as "b", "a", so a sorted result would be noticed.
    Json body = {{"plans", {plan("b", ""), plan("a", "com.q.a")}}, {"currency", "RUB"}};
    const auto catalog = decode<PimBillingCatalog>(body);
    ASSERT_EQ(catalog.plans.size(), 2u);
    EXPECT_EQ(catalog.plans[0].id, "b");
    EXPECT_EQ(catalog.plans[0].appleProduct, "");
    EXPECT_EQ(catalog.plans[1].appleProduct, "com.q.a");

    // The broken plan is not skipped: the intact second one is lost with it.
    body["plans"][0].erase("appleProduct");
    EXPECT_FALSE(decodes<PimBillingCatalog>(body));
    EXPECT_FALSE(decodes<PimBillingCatalog>(Json::object()));
}

TEST(PimBillingRecords, RevocationAnswerNeedsOk) {
    // A false ok is a valid answer and decodes; only a missing or null one is an error.
    EXPECT_FALSE(decode<PimBillingAck>(Json{{"ok", false}}).ok);
    EXPECT_TRUE(decode<PimBillingAck>(Json{{"ok", true}, {"other", 1}}).ok);
    EXPECT_FALSE(decodes<PimBillingAck>(Json::object()));
    EXPECT_FALSE(decodes<PimBillingAck>(Json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace qm
