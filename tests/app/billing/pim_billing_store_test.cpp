/*
 * Checks the billing store's own operations: refreshing plans, prices and account, loading the
 * account alone, and revoking a device. The scripted app store records the calls made to it and
 * the fake control plane records the requests, so tests compare results as well as the order of
 * steps. The busy flag lets one operation run at a time, and reset() makes the answer to an
 * earlier one count for nothing. Gates hold answers back so that a reset or the store's
 * destruction can fall between request and answer.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/error.hpp"
#include "tests/app/billing/billing_fixture.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;

class BillingStoreTest : public ::testing::Test, public test::BillingFixture {
protected:
    // The store already exists at this point, but it asks for consent and access only when an
    // operation runs.
    BillingStoreTest() {
        consent();
        storeAccess("tok-1");
    }
};

TEST_F(BillingStoreTest, RefreshFollowsTheStorefront) {
    struct Case {
        const char* what;
        std::optional<std::string> storefront;
        std::vector<StoreProduct> known;
        std::vector<std::string> storeSteps;
        std::vector<std::string> plans;
        std::vector<std::string> products;
        std::optional<std::string> message;
        bool accountLoaded;
        std::optional<std::string> error;
    };
    // "web-only" is dropped in both kinds of country, while "web-only-reserve", of kind
    // reserve_traffic, stays only in the Russian list. Elsewhere the plans' products are asked for
    // as they stand, so two plans sharing "p.a" give "p.a,p.a" but one entry in products(). When
    // the store knows none, the plans stay and a message is shown, not an error.
    const Case cases[] = {
        {"no storefront", std::nullopt, {}, {"storefront"}, {}, {}, std::nullopt, false,
         "Не удалось определить регион App Store. Повтори загрузку тарифов."},
        // Lower case from the store is upper-cased; no product query there.
        {"rus", "rus", {{"p.a", "1"}}, {"storefront"}, {"web-only-reserve", "a", "also-a"}, {}, std::nullopt, true,
         std::nullopt},
        {"another country", "USA", {{"p.a", "1"}, {"p.other", "2"}}, {"storefront", "products p.a,p.a"},
         {"a", "also-a"}, {"p.a"}, std::nullopt, true, std::nullopt},
        {"another country, store knows none", "DEU", {}, {"storefront", "products p.a,p.a"}, {"a", "also-a"}, {},
         "Не удалось загрузить цены App Store. Проверьте подключение и повторите.", true, std::nullopt},
    };
    plane.route("/v1/billing/plans",
                FakeReply::json(Json{{"plans",
                                      {plan("web-only-reserve", "reserve_traffic", ""), plan("a", "traffic", "p.a"),
                                       plan("web-only", "traffic", ""), plan("also-a", "days", "p.a")}}}
                                    .dump()));
    plane.route("/v1/access/billing", FakeReply::json(account().dump()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the account, message and error of the one before.
        store->reset();
        scripted->steps.clear();
        scripted->storefront = c.storefront;
        scripted->known = c.known;
        const auto before = plane.requests().size();
        run(store->refresh());

        EXPECT_EQ(scripted->steps, c.storeSteps);
        std::vector<std::string> plans;
        for (const auto& p : store->plans()) plans.push_back(p.id);
        if (c.storefront) {
            EXPECT_EQ(plans, c.plans);
        }
        std::vector<std::string> products;
        for (const auto& [id, product] : store->products()) products.push_back(id);
        EXPECT_EQ(products, c.products);
        EXPECT_EQ(store->message(), c.message);
        EXPECT_EQ(store->error(), c.error);
        EXPECT_EQ(store->account().has_value(), c.accountLoaded);
        EXPECT_FALSE(store->busy());
        const auto requests = plane.requests();
        std::vector<std::string> sent;
        for (auto i = before; i < requests.size(); ++i) sent.push_back(requests[i].method + " " + requests[i].target);
        // Without a region nothing is sent at all: the storefront is asked for before any request.
        if (!c.storefront) {
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(sent, (std::vector<std::string>{"GET /v1/billing/plans", "GET /v1/access/billing"}));
            // The plan list is fetched without a token; the account needs the stored access's.
            EXPECT_FALSE(requests[before].header("Authorization"));
            EXPECT_EQ(requests[before + 1].header("Authorization"), "Bearer tok-1");
        }
    }
    EXPECT_EQ(store->storefrontCountry(), "DEU");
}

TEST_F(BillingStoreTest, StoreFailureIsShownAndTheAccountIsNotLoaded) {
    plane.route("/v1/billing/plans", FakeReply::json(Json{{"plans", {plan("a", "traffic", "p.a")}}}.dump()));
    plane.route("/v1/access/billing", FakeReply::json(account().dump()));
    scripted->storefront = "USA";
    // A failing product query ends the refresh before the account request. That differs from an
    // empty product answer, after which the account is still loaded.
    scripted->productFailure = OstaError::message("Магазин недоступен");
    run(store->refresh());
    EXPECT_EQ(store->error(), "Магазин недоступен");
    EXPECT_FALSE(store->account());
    EXPECT_FALSE(store->busy());
    EXPECT_EQ(seen(), (std::vector<std::string>{"GET /v1/billing/plans"}));
}

TEST_F(BillingStoreTest, LoadAccountIsRefusedWhileBusyAndDropsLateAnswersAfterReset) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "late failure" : "late answer");
        store->reset();
        auto gate = std::make_shared<test::Gate>();
        auto reply = fails ? FakeReply::json(R"({"error":"Нет доступа"})", 403) : FakeReply::json(account().dump());
        plane.route("/v1/access/billing", reply.after(gate));
        const auto before = plane.requests().size();

        // run() would pump until the load ends, which the closed gate prevents, so the load is
        // only started here.
        auto first = start(store->loadAccount());
        ASSERT_TRUE(test::processUntil([&] { return plane.requests().size() == before + 1; }));
        EXPECT_TRUE(store->busy());
        // Ends although the gate is still closed, because it returns without sending anything
        // while the first load is busy.
        run(store->loadAccount());  // refused at once
        EXPECT_EQ(plane.requests().size(), before + 1);

        // The reset falls between request and answer, so neither the account nor the error text of
        // the late answer may show up.
        store->reset();
        gate->open();
        ASSERT_TRUE(finish(first));
        EXPECT_FALSE(store->account());
        EXPECT_FALSE(store->error());
        EXPECT_FALSE(store->busy());
    }
    // Without a reset the answer is taken, and a failure shown.
    plane.route("/v1/access/billing", FakeReply::json(account("acct-2").dump()));
    run(store->loadAccount());
    ASSERT_TRUE(store->account());
    EXPECT_EQ(store->account()->accountToken, "acct-2");
    // The value given to the interface must follow the decoded account.
    EXPECT_EQ(store->accountValue().toMap().value("accountToken").toString(), "acct-2");
    plane.route("/v1/access/billing", FakeReply::json(R"({"error":"Нет доступа"})", 403));
    run(store->loadAccount());
    EXPECT_EQ(store->error(), "Нет доступа");
    EXPECT_EQ(store->account()->accountToken, "acct-2");  // a failed load keeps the last account
}

// A screen's load or revocation outlived by its answer: the store that went
// meanwhile is never resumed into (a sanitizer run sees any touch).
TEST_F(BillingStoreTest, AStoreDestroyedWhileItsRequestIsOutIsNotResumed) {
    for (const bool revoke : {false, true}) {
        SCOPED_TRACE(revoke ? "revocation" : "load");
        // The round before has destroyed the store, so each one needs its own.
        makeStore();
        auto gate = std::make_shared<test::Gate>();
        plane.route("/v1/access/billing", FakeReply::json(account().dump()).after(gate));
        plane.route("/v1/access/billing/devices/d-1/revoke", FakeReply::json(R"({"ok":true})").after(gate));
        const auto before = plane.requests().size();
        if (revoke) {
            // Started by the store itself with no task held by the test, as a screen would do it.
            store->startRevokeDevice("d-1");
        } else {
            store->startLoadAccount();
        }
        ASSERT_TRUE(test::processUntil([&] { return plane.requests().size() == before + 1; }));
        store.reset();
        gate->open();
        // The answer arrives and its continuation is dropped.
        EXPECT_FALSE(test::processUntil([&] { return plane.requests().size() > before + 1; }, 300));
    }
}

TEST_F(BillingStoreTest, LoadCancelledAfterItsAnswerArrivedStillClearsBusy) {
    plane.route("/v1/access/billing", FakeReply::json(account().dump()));
    auto task = start(store->loadAccount());
    ASSERT_TRUE(test::processUntil([&] { return plane.requests().size() == 1; }));
    // Let the answer come in while the Qt thread does not run the task on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    test::cancelTask(task->cancel);
    ASSERT_TRUE(finish(task));
    EXPECT_FALSE(store->busy());
    EXPECT_FALSE(store->error());

    // Had the busy flag stayed set, this load would be refused and the request count would remain
    // 1.
    run(store->loadAccount());
    EXPECT_EQ(plane.requests().size(), 2u);
    EXPECT_TRUE(store->account());
}

TEST_F(BillingStoreTest, RevocationPostsToOneEncodedSegmentAndRefreshes) {
    // Slashes, dots, the space and the question mark are all escaped, so "mac/../x y?z" stays one
    // path segment. Unescaped, the slashes would split it and the question mark would start a
    // query. The answer's ok is false, and the revocation still reports true and refreshes.
    plane.route("/v1/access/billing/devices/mac%2F%2E%2E%2Fx%20y%3Fz/revoke", FakeReply::json(R"({"ok":false})"));
    plane.route("/v1/access/billing", FakeReply::json(account().dump()));
    plane.route("/v1/billing/plans", FakeReply::json(R"({"plans":[]})"));
    scripted->storefront = "RUS";
    EXPECT_EQ(run(store->revokeDevice("mac/../x y?z")), true);
    const auto requests = plane.requests();
    // One revocation and the two requests of the refresh; this storefront needs no product query.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/access/billing/devices/mac%2F%2E%2E%2Fx%20y%3Fz/revoke");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[1].target, "/v1/billing/plans");
    EXPECT_EQ(requests[2].target, "/v1/access/billing");
    EXPECT_TRUE(store->account());
    EXPECT_FALSE(store->busy());
}

TEST_F(BillingStoreTest, RevocationFailuresAreShownWithoutRefresh) {
    plane.route("/v1/access/billing/devices/d1/revoke", FakeReply::json(R"({"error":"Нельзя"})", 409));
    EXPECT_EQ(run(store->revokeDevice("d1")), false);
    EXPECT_EQ(store->error(), "Нельзя");
    EXPECT_EQ(seen(), (std::vector<std::string>{"POST /v1/access/billing/devices/d1/revoke"}));
    // The app store was not even asked for its storefront, so no refresh was begun.
    EXPECT_TRUE(scripted->steps.empty());

    // With no stored access the revocation fails before anything is sent, and the request count
    // stays at 1.
    ControlPlaneFixture::store.remove(SharedSecureStore::Account::active);
    EXPECT_EQ(run(store->revokeDevice("d1")), false);
    EXPECT_EQ(store->error(), "Сначала войдите в аккаунт");
    EXPECT_EQ(plane.requests().size(), 1u);
    EXPECT_FALSE(store->busy());
}

class NoStoreBillingTest : public ::testing::Test, public test::BillingFixture {
protected:
    // Without a scripted store the fixture's scripted pointer is null, so tests here must not
    // touch it.
    NoStoreBillingTest() : BillingFixture(false) {
        consent();
        storeAccess("tok-1");
    }
};

TEST_F(NoStoreBillingTest, RefreshWithoutAStoreReloadsOnlyTheAccount) {
    plane.route("/v1/access/billing/devices/d1/revoke", FakeReply::json(R"({"ok":true})"));
    plane.route("/v1/access/billing", FakeReply::json(account().dump()));
    EXPECT_EQ(run(store->revokeDevice("d1")), true);
    // After the revocation only the account is loaded again. With no app store there is no region
    // to ask for, so the plans are not requested, and that is not reported as an error.
    EXPECT_EQ(seen(), (std::vector<std::string>{"POST /v1/access/billing/devices/d1/revoke", "GET /v1/access/billing"}));
    EXPECT_TRUE(store->account());
    EXPECT_FALSE(store->error());
    EXPECT_FALSE(store->message());
    EXPECT_FALSE(store->storefrontCountry());
    EXPECT_TRUE(store->plans().empty());
}

}  // namespace
}  // namespace qm
