/*
 * Checks how purchases delivered by the app store's update stream are handed to the service. Each
 * test stores an access, starts the listener with listen(), routes the answers and pushes a
 * transaction; the listener then loads the account, decides who owns the purchase, credits it,
 * finishes the transaction and renews the stored configuration. Tests of an overlapping event hold
 * one answer behind a gate and change the state before opening it. A transaction is finished only
 * after its credit, so one that fails earlier stays with the app store.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/store/secure_file_store.hpp"
#include "tests/app/billing/billing_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;

// One general text for a purchase that was not credited; a refusal's own text from the service
// does not replace it.
constexpr const char* notConfirmed = "Покупка ещё не подтверждена. Откройте тарифы и восстановите покупки.";

class HandOffTest : public ::testing::Test, public test::BillingFixture {
protected:
    // Consent comes first because a refresh without it does not start the listener.
    HandOffTest() { consent(); }

    // Starts the listener through a refresh (the store's only way to start it).
    void listen() {
        // For this storefront a refresh asks the app store for no products, so no prices need
        // scripting.
        scripted->storefront = "RUS";
        plane.route("/v1/billing/plans", FakeReply::json(R"({"plans":[]})"));
        routeAccount(account());
        run(store->refresh());
        ASSERT_TRUE(store->listening());
        // The listener can be started yet not waiting for an update, so both are checked before a
        // test pushes one.
        ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }));
        // The refresh has already asked for plans and account, so with a stored access this is 2
        // and handOffRequests() starts at the third request.
        handOffStart = plane.requests().size();
    }
    void routeAccount(const Json& body) { plane.route("/v1/access/billing", FakeReply::json(body.dump())); }
    // The expiry is later than in the account loaded by listen(), so a test can tell that the
    // credit's answer was taken over.
    void routeCredit(const std::string& expires = "2027-01-01T00:00:00Z") {
        plane.route("/v1/access/billing/purchase", FakeReply::json(account("acct-1", expires).dump()));
    }
    void routeConfiguration(const std::string& deviceID) {
        plane.route("/v1/access/config", FakeReply::json(configuration(deviceID).dump()));
    }
    // The default id is the largest unsigned 64-bit number, 2^64 - 1. A signed integer or a double
    // on the way to the service would change it.
    static StoreTransaction transaction(std::optional<std::string> owner, std::uint64_t id = 18'446'744'073'709'551'615ULL) {
        return {id, std::move(owner), "eyJhbGciOiJFUzI1NiJ9.eyJ0IjoxfQ.c2ln", true};
    }
    // Delivers one update and waits until the listener waits for the next.
    void handOff(StoreTransaction update) {
        scripted->push(std::move(update));
        // The push must end the current wait at once. Otherwise the next line could take the wait
        // from before the push for the one after the hand-off.
        ASSERT_FALSE(scripted->reading());
        ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }, 10000));
    }
    // The requests of the hand-off, "METHOD path".
    std::vector<std::string> handOffRequests() const {
        const auto all = seen();
        return {all.begin() + static_cast<std::ptrdiff_t>(handOffStart), all.end()};
    }
    // The body of the latest request to the path, or an empty text when there was none.
    std::string body(const std::string& path) const {
        const auto found = plane.requests(path);
        return found.empty() ? std::string() : found.back().body;
    }

    std::size_t handOffStart = 0;
};

TEST_F(HandOffTest, ListenerNeedsTheConsentAndStartsOnce) {
    defaults().remove(vpnDataConsentKey);
    // With no storefront the refresh itself ends in an error, yet after the consent it still
    // starts the listener: listening does not depend on a loaded catalogue.
    scripted->storefront = std::nullopt;
    run(store->refresh());
    EXPECT_FALSE(store->listening());
    consent();
    run(store->refresh());
    EXPECT_TRUE(store->listening());
    ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }));
}

TEST_F(HandOffTest, OwnPurchaseIsCreditedFinishedAndTheStoredAccessUpdated) {
    storeAccess("tok-1", std::nullopt, "device-old");
    listen();
    routeCredit();
    routeConfiguration("device-new");
    // The owner is in upper case while the account says "acct-1"; the two must still match.
    handOff(transaction("ACCT-1"));

    // The account is fetched anew for the hand-off even though the refresh has just loaded it, and
    // the configuration is asked for only after the purchase was accepted.
    EXPECT_EQ(handOffRequests(), (std::vector<std::string>{"GET /v1/access/billing", "POST /v1/access/billing/purchase",
                                                           "GET /v1/access/config"}));
    // The id travels as decimal text, which keeps all its digits.
    EXPECT_EQ(body("/v1/access/billing/purchase"), R"({"provider":"apple","token":"18446744073709551615"})");
    EXPECT_EQ(plane.requests("/v1/access/billing/purchase").back().header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(scripted->finished, (std::vector<std::uint64_t>{18'446'744'073'709'551'615ULL}));
    EXPECT_EQ(store->account()->expiresAt, "2027-01-01T00:00:00Z");
    EXPECT_EQ(storedAccess()->configuration.deviceID, "device-new");
    // Only the configuration is renewed; the token stays.
    EXPECT_EQ(storedAccess()->token, "tok-1");
    EXPECT_FALSE(store->error());
}

TEST_F(HandOffTest, OwnershipByLowerCasedTokenOrAlias) {
    struct Case {
        const char* what;
        std::string accountToken;
        std::vector<std::string> aliases;
        std::optional<std::string> owner;
        bool own;
    };
    // Tokens and aliases are lower-cased before they are compared: "ABCDEF-01" becomes "abcdef-01"
    // and matches the owner. A missing owner does not by itself make a purchase one's own, as the
    // fourth case shows.
    const Case cases[] = {
        {"token in upper case", "ABCDEF-01", {}, "abcdef-01", true},
        {"alias in upper case", "other", {"X", "C0FFEE-02"}, "c0ffee-02", true},
        {"no owner, empty alias", "other", {""}, std::nullopt, true},
        {"no owner", "other", {"x"}, std::nullopt, false},
        {"another account", "other", {"x"}, "abcdef-01", false},
    };
    storeAccess("tok-1");  // signed in: a foreign purchase is refused
    listen();
    routeCredit();
    routeConfiguration("device-1");
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto body = account(c.accountToken);
        body["purchaseAccountAliases"] = c.aliases;
        routeAccount(body);
        // Clears the error and account left by the case before, while the listener keeps running.
        store->reset();
        const auto before = plane.requests("/v1/access/billing/purchase").size();
        handOff(transaction(c.owner, id));
        EXPECT_EQ(plane.requests("/v1/access/billing/purchase").size(), before + (c.own ? 1 : 0));
        EXPECT_EQ(store->error(), c.own ? std::nullopt : std::optional<std::string>(notConfirmed));
        // The finished list grows over all cases, so the unique id tells them apart. In the fourth
        // case the last finished id is still 3, not 4, which shows the refusal.
        EXPECT_EQ(!scripted->finished.empty() && scripted->finished.back() == id, c.own);
        ++id;
    }
    // Only a guest may take over a foreign purchase; this access is not marked as one.
    EXPECT_TRUE(plane.requests("/v1/access/billing/apple-restore").empty());
}

TEST_F(HandOffTest, GuestTakesAForeignPurchaseOver) {
    storeAccess("guest-tok", true, "guest-device");
    listen();
    // Set after listen(), so the refresh saw the usual account and only the hand-off meets a
    // foreign one.
    routeAccount(account("someone-else"));
    plane.route("/v1/access/billing/apple-restore", FakeReply::json(configuration("restored").dump()));
    routeCredit();
    routeConfiguration("after-purchase");
    handOff(transaction("abcdef-01", 42));

    // The restore moves the purchase to the guest, after which the account is loaded again and the
    // purchase is credited as usual. The second account answer still names someone else, and the
    // credit follows all the same.
    EXPECT_EQ(handOffRequests(),
              (std::vector<std::string>{"GET /v1/access/billing", "POST /v1/access/billing/apple-restore",
                                        "GET /v1/access/billing", "POST /v1/access/billing/purchase",
                                        "GET /v1/access/config"}));
    EXPECT_EQ(body("/v1/access/billing/apple-restore"),
              R"({"token":"42","receipt":"eyJhbGciOiJFUzI1NiJ9.eyJ0IjoxfQ.c2ln"})");
    EXPECT_EQ(body("/v1/access/billing/purchase"), R"({"provider":"apple","token":"42"})");
    EXPECT_EQ(scripted->finished, (std::vector<std::uint64_t>{42}));
    const auto stored = storedAccess();
    // Both the restore and the final configuration request rewrite the stored configuration, but
    // the token and the guest mark survive.
    EXPECT_EQ(stored->token, "guest-tok");
    EXPECT_EQ(stored->guest, true);
    EXPECT_EQ(stored->configuration.deviceID, "after-purchase");
    EXPECT_FALSE(store->error());
}

TEST_F(HandOffTest, GuestTakeOverKeepsASignInThatHappenedMeanwhile) {
    storeAccess("guest-tok", true);
    listen();
    routeAccount(account("someone-else"));
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/billing/apple-restore", FakeReply::json(configuration("restored").dump()).after(gate));
    routeCredit();
    // Pushed directly because handOff() would wait for the end, which cannot come while the gate
    // is closed.
    scripted->push(transaction("abcdef-01", 7));
    ASSERT_TRUE(test::processUntil([&] { return !plane.requests("/v1/access/billing/apple-restore").empty(); }));
    // The user signs in while the take-over is under way.
    storeAccess("signed-in-tok", std::nullopt, "signed-in-device");
    // Opened only after the new access is stored, so the restore's answer meets a different token
    // from the one it was asked with. The hand-off must then stop without overwriting the sign-in.
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }, 10000));

    EXPECT_EQ(storedAccess()->token, "signed-in-tok");
    EXPECT_EQ(storedAccess()->configuration.deviceID, "signed-in-device");
    EXPECT_TRUE(plane.requests("/v1/access/billing/purchase").empty());
    EXPECT_TRUE(scripted->finished.empty());  // delivered again by the store
    EXPECT_FALSE(store->error());
}

TEST_F(HandOffTest, FailuresBeforeTheCreditLeaveTheTransactionUnfinished) {
    storeAccess("tok-1");
    listen();
    // Unverified: nothing is sent.
    auto unverified = transaction("acct-1", 5);
    // The transaction belongs to the right account, so only the missing verification can stop it.
    unverified.verified = false;
    handOff(unverified);
    EXPECT_TRUE(handOffRequests().empty());
    EXPECT_EQ(store->error(), notConfirmed);

    // The purchase is refused.
    store->reset();
    plane.route("/v1/access/billing/purchase", FakeReply::json(R"({"error":"Чек не принят"})", 400));
    handOff(transaction("acct-1", 6));
    EXPECT_EQ(store->error(), notConfirmed);
    EXPECT_TRUE(scripted->finished.empty());
    EXPECT_TRUE(plane.requests("/v1/access/config").empty());
}

TEST_F(HandOffTest, AfterTheCreditOnlyTheStoredAccessIsAtStake) {
    storeAccess("tok-1", std::nullopt, "device-old");
    listen();
    routeCredit();

    // The configuration request fails: still a success.
    plane.route("/v1/access/config", FakeReply::json(R"({"error":"нет"})", 403));
    // Once the service has credited the purchase, a refused configuration request neither holds
    // back the finish nor shows an error. The stored access just keeps its old configuration.
    handOff(transaction("acct-1", 1));
    EXPECT_EQ(scripted->finished, (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(store->error());
    EXPECT_EQ(storedAccess()->configuration.deviceID, "device-old");

    // Another access was stored meanwhile: it is left alone.
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/config", FakeReply::json(configuration("device-new").dump()).after(gate));
    scripted->push(transaction("acct-1", 2));
    // The first configuration request came from the part above, so the second marks this hand-off
    // as waiting at the gate.
    ASSERT_TRUE(test::processUntil([&] { return plane.requests("/v1/access/config").size() == 2; }));
    // A different token means a different access, and the late configuration belongs to "tok-1".
    storeAccess("tok-2", std::nullopt, "device-other");
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }, 10000));
    EXPECT_EQ(storedAccess()->configuration.deviceID, "device-other");
    EXPECT_EQ(scripted->finished.back(), 2u);

    // The stored access cannot be read: the purchase still counts, the store's
    // own text is shown.
    storeAccess("tok-1", std::nullopt, "device-old");
    auto third = std::make_shared<test::Gate>();
    plane.route("/v1/access/config", FakeReply::json(configuration("device-new").dump()).after(third));
    scripted->push(transaction("acct-1", 3));
    ASSERT_TRUE(test::processUntil([&] { return plane.requests("/v1/access/config").size() == 3; }));
    const auto item = SecureFileStore(ControlPlaneFixture::identity.places.keychainDirectory)
                          .itemPath(ControlPlaneFixture::store.query(SharedSecureStore::Account::active));
    std::filesystem::remove(item);
    // A directory in place of the item's file makes the read fail, whereas a removed file would
    // only mean that no access is stored. It is done behind the gate, after the token was needed
    // for the credit.
    std::filesystem::create_directory(item);
    third->open();
    ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }, 10000));
    EXPECT_EQ(scripted->finished.back(), 3u);
    EXPECT_EQ(store->error(), "Разблокируйте устройство, чтобы прочитать доступ");
}

TEST_F(HandOffTest, ResetDuringTheHandOffStillFinishesButAppliesNothing) {
    storeAccess("tok-1", std::nullopt, "device-old");
    listen();
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/billing/purchase", FakeReply::json(account("acct-1", "2030-01-01T00:00:00Z").dump()).after(gate));
    routeConfiguration("device-new");
    scripted->push(transaction("acct-1", 9));
    ASSERT_TRUE(test::processUntil([&] { return !plane.requests("/v1/access/billing/purchase").empty(); }));
    // The credit has been sent but not answered. The answer must still finish the transaction,
    // since the service has taken the purchase, but it belongs to a state the store has dropped.
    store->reset();
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return scripted->reading(); }, 10000));
    EXPECT_EQ(scripted->finished, (std::vector<std::uint64_t>{9}));
    EXPECT_FALSE(store->account());
    // The route would answer "device-new", so the old id proves that no configuration was applied.
    EXPECT_EQ(storedAccess()->configuration.deviceID, "device-old");
    EXPECT_FALSE(store->error());
}

}  // namespace
}  // namespace qm
