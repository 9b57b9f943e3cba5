// The bridge's checks that need no peer: the domain test, the rules reply,
// and the order in which a request's faults are reported.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/browserbridge/browser_service_bridge_context.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/net/scripted_site_resolver.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/test_shared_store.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"

namespace qm {
namespace {

using Json = json::Json;

// Turns a refusal into an empty result and checks on the way that it is a message error with the
// one text for bad domains. An exception of another type is not caught and fails the test.
std::optional<std::string> normalized(const Json* value) {
    try {
        return BrowserServiceBridge::normalizedDomain(value);
    } catch (const Error& error) {
        EXPECT_TRUE(OstaError::isMessage(error));
        EXPECT_EQ(error.text(), BrowserServiceBridge::invalidDomainText);
        return std::nullopt;
    }
}

// Checks the limits on length and characters. An accepted name comes back exactly as given:
// nothing is trimmed or put into lower case, so a capital letter or a leading blank is a refusal.
TEST(BrowserDomain, PlainSiteNamesPassAndEverythingElseFails) {
    // 63 characters is the longest label that passes; one more fails.
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 254 UTF-8 bytes of otherwise good labels.
    std::string long254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(60, 'd') + ".e";
    ASSERT_EQ(long254.size(), 254u);
    // Cuts off "d.e" and adds "ee", so the last label becomes 59 d's and "ee", 61 characters. The
    // name is then 253 bytes long with every label within its limit, and only the total length
    // separates it from long254.
    const std::string long253 = long254.substr(0, 251) + "ee";
    ASSERT_EQ(long253.size(), 253u);

    struct Case {
        std::string value;
        bool passes;
    };
    // Ports, paths, user names, queries and address literals all fail, so a whole URL or host with
    // port must be reduced to its name beforehand. Non-ASCII letters fail while xn-- names pass.
    // The last row records that an empty label between two dots is accepted.
    const Case cases[] = {
        {"example.com", true},
        {"a.b", true},
        {"sub.example.co.uk", true},
        {"xn--d1acufc.xn--p1ai", true},
        {"my-site.example", true},
        {label63 + ".com", true},
        {label64 + ".com", false},
        {"Example.com", false},
        {"EXAMPLE.COM", false},
        {"example.com:443", false},
        {"example.com/path", false},
        {"example.com/", false},
        {"user@example.com", false},
        {"user:pw@example.com", false},
        {"example.com?q=1", false},
        {"example.com#top", false},
        {"localhost", false},
        {"[::1]", false},
        {"[2001:db8::1]", false},
        {"-example.com", false},
        {"example-.com", false},
        {"пример.рф", false},
        {"exa_mple.com", false},
        {"ex%61mple.com", false},
        {"", false},
        {" example.com", false},
        {long253, true},
        {long254, false},
        {"a..b", true},
    };
    for (const auto& c : cases) {
        // The function takes a pointer to a JSON value, so the string is first stored in one.
        const Json value = c.value;
        const auto result = normalized(&value);
        EXPECT_EQ(result.has_value(), c.passes) << c.value;
        if (result) {
            EXPECT_EQ(*result, c.value);
        }
    }
}

// A null pointer stands for a key that is missing, Json(nullptr) for one present with the value
// null; both are refused. A good name inside an array or object is not unpacked.
TEST(BrowserDomain, AbsentAndNonStringValuesFail) {
    EXPECT_FALSE(normalized(nullptr));
    for (const Json& value : {Json(nullptr), Json(42), Json(true), Json::array({"example.com"}),
                              Json::object({{"domain", "example.com"}})}) {
        EXPECT_FALSE(normalized(&value)) << value.dump();
    }
}

TEST(BrowserRules, ReplyHasElevenKeysAndCoverageByDotBoundary) {
    BrowserServiceBridge::Rules rules;
    rules.domains = {"example.com", "news.site"};
    rules.limit = 20;

    auto reply = BrowserServiceBridge::rulesReply("www.example.com", rules);
    // Comparing the encoded text fixes the order of the keys as well as their values. Common
    // domains that were never set appear as an empty list.
    EXPECT_EQ(json::encodeText(reply),
              R"({"ok":true,"domain":"www.example.com","domains":["example.com","news.site"],"limit":20,)"
              R"("commonDomains":[],"commonRulesKnown":false,"coveredByCommonRule":false,"saved":false,)"
              R"("coveredByPersonalRule":true,"connection":"unknown","route":"unknown"})");

    // An exact entry counts as saved and also as covered by itself.
    reply = BrowserServiceBridge::rulesReply("example.com", rules);
    EXPECT_TRUE(reply["saved"]);
    EXPECT_TRUE(reply["coveredByPersonalRule"]);

    // Ends with the entry's text, but without a dot before it.
    reply = BrowserServiceBridge::rulesReply("badexample.com", rules);
    EXPECT_FALSE(reply["saved"]);
    EXPECT_FALSE(reply["coveredByPersonalRule"]);

    // A single label works as a rule too: news.site ends in ".site". It is in the personal list as
    // well, so both kinds of rule can apply at once.
    rules.commonDomains = std::vector<std::string>{"site"};
    rules.commonRulesKnown = true;
    reply = BrowserServiceBridge::rulesReply("news.site", rules);
    EXPECT_EQ(reply["commonDomains"], Json::array({"site"}));
    EXPECT_TRUE(reply["commonRulesKnown"]);
    EXPECT_TRUE(reply["coveredByCommonRule"]);
    EXPECT_TRUE(reply["saved"]);
}

// A bridge with an empty store, no daemon and no request service. Tests here must therefore end
// before the control plane would be asked: at a fault in the request, at the missing access, or in
// "inspect", which uses the scripted resolver.
class BridgeWithoutAccess : public ::testing::Test {
protected:
    BridgeWithoutAccess() {
        BrowserServiceBridge::Context::Services services;
        services.executor = runtime.executor();
        services.timers = &runtime.timers();
        services.clock = runtime.sharedClock();
        services.daemonSocket = (home.path() / "no-daemon.sock").string();
        services.resolver = resolver;
        services.resourceDirectory = home.path() / "resources";
        services.sharedStore = store;
        bridge = std::make_unique<BrowserServiceBridge::Context>(std::move(services));
    }
    // The bridge uses the runtime's executor and timers, so it has to go before the runtime stops.
    ~BridgeWithoutAccess() override {
        bridge.reset();
        runtime.stop();
    }

    // Runs one request to its end on the runtime and returns the reply.
    Json handle(Json request) { return test::runCoroutine(runtime.executor(), BrowserServiceBridge::handle(*bridge, std::move(request))); }

    // The order of these members matters: the store is made from home, and the runtime takes the
    // virtual time.
    test::TempDir home;
    SharedSecureStore store = test::sharedStoreOf(test::identityUnder(home.path()));
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    std::shared_ptr<ScriptedSiteResolver> resolver = std::make_shared<ScriptedSiteResolver>();
    std::unique_ptr<BrowserServiceBridge::Context> bridge;
};

Json error(std::string_view text) { return BrowserServiceBridge::errorReply(text); }

// No access is stored here, yet an unknown action is what gets reported. The order of the checks
// is thus domain, action, access, and a request with several faults names only the first.
TEST_F(BridgeWithoutAccess, TheDomainIsCheckedBeforeTheAction) {
    const auto badDomain = error(BrowserServiceBridge::invalidDomainText);
    const auto unknown = error(BrowserServiceBridge::unknownActionText);
    EXPECT_EQ(handle(Json::object()), badDomain);
    EXPECT_EQ(handle(Json::object({{"action", "jump"}})), badDomain);
    EXPECT_EQ(handle(Json::object({{"action", "status"}, {"domain", "Example.com"}})), badDomain);
    EXPECT_EQ(handle(Json::object({{"action", "status"}, {"domain", 7}})), badDomain);
    EXPECT_EQ(handle(Json::object({{"action", "jump"}, {"domain", "example.com"}})), unknown);
    // An action that is not a string, is missing, or differs in case counts as unknown, just like
    // a wrong word.
    EXPECT_EQ(handle(Json::object({{"action", 3}, {"domain", "example.com"}})), unknown);
    EXPECT_EQ(handle(Json::object({{"domain", "example.com"}})), unknown);
    EXPECT_EQ(handle(Json::object({{"action", "Status"}, {"domain", "example.com"}})), unknown);
}

TEST_F(BridgeWithoutAccess, EveryActionButInspectNeedsTheStoredAccess) {
    const auto noAccess = error(BrowserServiceBridge::noAccessText);
    EXPECT_EQ(handle(Json::object({{"action", "rules"}})), noAccess);
    // "rules" ignores whatever domain is given.
    EXPECT_EQ(handle(Json::object({{"action", "rules"}, {"domain", "Not A Domain"}})), noAccess);
    // All three have a good domain and a known action, so the missing access is the only fault
    // left.
    for (const char* action : {"status", "add", "remove"}) {
        EXPECT_EQ(handle(Json::object({{"action", action}, {"domain", "example.com"}})), noAccess) << action;
    }
    // Must be scripted before the request. "inspect" then succeeds with the store still empty, and
    // the reply lists the address as an object with the single key "ip".
    resolver->answer("example.com", {"192.0.2.1"});
    const auto inspected = handle(Json::object({{"action", "inspect"}, {"domain", "example.com"}}));
    EXPECT_EQ(inspected["ok"], true);
    EXPECT_EQ(inspected["addresses"], Json::array({Json::object({{"ip", "192.0.2.1"}})}));
}

TEST_F(BridgeWithoutAccess, AnUnreadableStoredAccessGivesTheStoreText) {
    // JSON cut off in the middle: an entry exists but cannot be decoded, which is a different case
    // from no entry. The request must still end in an error reply with some text rather than in an
    // exception.
    store.saveData(toBytes("{\"token\":"), SharedSecureStore::Account::active);
    const auto reply = handle(Json::object({{"action", "status"}, {"domain", "example.com"}}));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace qm
