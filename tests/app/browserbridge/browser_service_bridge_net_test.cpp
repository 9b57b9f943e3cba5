// The bridge against its real peers on loopback: the fake control plane for
// the service-domain rules and the real tunnel daemon with a scripted
// provider for the tunnel status; time-outs run in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/browserbridge/browser_service_bridge_context.hpp"
#include "app/browserbridge/browser_tunnel_status.hpp"
#include "platform/net/scripted_site_resolver.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/scripted_ferrowin.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Json = json::Json;
using tunnelhost::TunnelStatus;

// The fake control plane gives this same answer to reads and changes alike, so an "add" does not
// alter the lists that come back.
constexpr const char* rulesAnswer =
    R"({"domains":["example.com","news.site"],"limit":25,"commonDomains":["video.example"],"commonRulesKnown":true})";

// Joins a bridge on the fixture's runtime and virtual time with a daemon on a second runtime in
// real time. A test first prepares what it needs (storeAccess, startDaemon, becomeBrowserHandler)
// and only then sends a request, because the first request builds the bridge from the state of
// that moment.
class BridgeTest : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    BridgeTest() {
        auto& listener = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
        writeControl({pinned(listener)});
        setUpRequests();
        plane.route("/v1/access/service-domains", test::FakeReply::json(rulesAnswer));
        // Nothing listens on this path; startDaemon replaces it with the real socket.
        daemonSocket = (home.path() / "no-daemon.sock").string();
    }
    // The bridge goes first, then the client, then the daemon, while both runtimes they work on
    // still exist.
    ~BridgeTest() override {
        bridge.reset();
        setupClient.reset();
        ferrowin.reset();
    }

    // Puts a token where the bridge looks for its account; the control plane then sees it as
    // "Bearer token-1".
    void storeAccess() {
        DeviceAccess access;
        access.token = "token-1";
        store.save(access, SharedSecureStore::Account::active);
    }

    // The real daemon with scripted providers, on a runtime of its own in
    // real time.
    void startDaemon() {
        ferrowin = std::make_unique<test::ScriptedFerrowin>(daemonRuntime, home.path() / "ferrowin");
        daemonSocket = ferrowin->socketPath().string();
        setupClient = std::make_unique<TunnelManagerClient>(daemonRuntime.executor(), daemonSocket);
    }

    // Saves an enabled configuration for our own provider and returns the identifier under which
    // start and stop calls find it. Needs startDaemon first, which makes setupClient.
    std::string saveConfiguration() {
        TunnelProviderManager manager;
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        manager.protocolConfiguration = protocol;
        manager.isEnabled = true;
        return test::runCoroutine(daemonRuntime.executor(), setupClient->saveToPreferences(manager)).identifier;
    }

    // The start call may return before the tunnel is up, so this polls until the daemon reports it
    // connected. A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
    void start(const std::string& identifier) {
        test::runCoroutine(daemonRuntime.executor(), setupClient->startVPNTunnel(identifier, std::nullopt));
        ASSERT_TRUE(test::waitUntil([&] {
            return test::runCoroutine(daemonRuntime.executor(), setupClient->fetchStatus(identifier)) ==
                   TunnelStatus::connected;
        }));
    }

    // Builds the bridge on first use and returns the same one afterwards. The socket path and the
    // handler flag are taken at that point, so later changes to daemonSocket or identity do not
    // reach it.
    BrowserServiceBridge::Context& theBridge() {
        if (!bridge) {
            BrowserServiceBridge::Context::Services services;
            services.executor = runtime.executor();
            services.timers = &runtime.timers();
            services.clock = runtime.sharedClock();
            services.daemonSocket = daemonSocket;
            services.resolver = resolver;
            services.resourceDirectory = resources();
            services.requests = requests;
            services.sharedStore = store;
            services.inBrowserHandler = BrowserTunnelStatus::isBrowserHandler(identity);
            bridge = std::make_unique<BrowserServiceBridge::Context>(std::move(services));
        }
        return *bridge;
    }

    // Starts a request without waiting for it, so that a test can move the virtual time while the
    // request is under way.
    std::future<Json> begin(Json request) {
        return test::spawnFuture(runtime.executor(), BrowserServiceBridge::handle(theBridge(), std::move(request)));
    }
    // Waits up to 20 real seconds and leaves the virtual time alone; a request that depends on a
    // virtual time-out needs begin() instead.
    Json handle(Json request) {
        auto reply = begin(std::move(request));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return reply.get();
    }

    static Json status(const std::string& domain) { return Json::object({{"action", "status"}, {"domain", domain}}); }

    // Makes the test's program the browser handler (before its bridge is made).
    void becomeBrowserHandler() {
        identity.infoKeys[std::string(BrowserTunnelStatus::identifierKey)] = "com.quillmere.Safari";
    }

    // Declared ahead of the daemon and its client, so it is destroyed after them.
    Runtime daemonRuntime{2};
    std::unique_ptr<test::ScriptedFerrowin> ferrowin;
    std::unique_ptr<TunnelManagerClient> setupClient;
    std::string daemonSocket;
    std::shared_ptr<ScriptedSiteResolver> resolver = std::make_shared<ScriptedSiteResolver>();
    std::unique_ptr<BrowserServiceBridge::Context> bridge;
};

TEST_F(BridgeTest, ReadsSendAGetWithTheBearerTokenAndChangesAPost) {
    storeAccess();
    // The request names no domain, yet the reply is about example.com, the first entry of the
    // served list. That makes it both saved and covered by a personal rule.
    const auto rules = handle(Json::object({{"action", "rules"}}));
    EXPECT_EQ(json::encodeText(rules),
              R"({"ok":true,"domain":"example.com","domains":["example.com","news.site"],"limit":25,)"
              R"("commonDomains":["video.example"],"commonRulesKnown":true,"coveredByCommonRule":false,)"
              R"("saved":true,"coveredByPersonalRule":true,"connection":"unknown","route":"unknown"})");

    const auto added = handle(Json::object({{"action", "add"}, {"domain", "www.video.example"}}));
    EXPECT_EQ(added["domain"], "www.video.example");
    EXPECT_EQ(added["coveredByCommonRule"], true);
    EXPECT_EQ(added["saved"], false);
    // The unknown key "extra" must not reach the control plane; the expected body below holds just
    // the domain and the action.
    handle(Json::object({{"action", "remove"}, {"domain", "news.site"}, {"extra", 1}}));
    handle(status("news.site"));

    const auto seen = plane.requests();
    // One request for each of the four calls: "rules" and "status" read, "add" and "remove" post.
    ASSERT_EQ(seen.size(), 4u);
    const std::string methods[] = {"GET", "POST", "POST", "GET"};
    const std::string bodies[] = {"", R"({"domain":"www.video.example","action":"add"})",
                                  R"({"domain":"news.site","action":"remove"})", ""};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].path(), "/v1/access/service-domains");
        EXPECT_EQ(seen[i].method, methods[i]);
        EXPECT_EQ(seen[i].body, bodies[i]);
        bool bearer = false;
        // Looks through all headers, since their order is not part of the check.
        for (const auto& [name, value] : seen[i].headers) bearer |= name == "Authorization" && value == "Bearer token-1";
        EXPECT_TRUE(bearer) << i;
    }
}

TEST_F(BridgeTest, ServiceFailuresBecomeErrorRepliesWithTheirTexts) {
    storeAccess();
    // Replaces the fixture's answer for this path. The service's own "error" text must come
    // through unchanged in the reply.
    plane.route("/v1/access/service-domains", test::FakeReply::json(R"({"error":"Слишком много доменов"})", 403));
    EXPECT_EQ(handle(status("example.com")), BrowserServiceBridge::errorReply("Слишком много доменов"));

    // A rules answer without "limit" does not decode: the request's own text.
    plane.route("/v1/access/service-domains", test::FakeReply::json(R"({"domains":[]})"));
    const auto undecodable = handle(Json::object({{"action", "rules"}}));
    EXPECT_EQ(undecodable["ok"], false);
    // Just "ok" and "error": a failed request carries none of the rules fields. The exact text is
    // left open, only that there is one.
    EXPECT_EQ(undecodable.size(), 2u);
    EXPECT_FALSE(undecodable["error"].get<std::string>().empty());
}

TEST_F(BridgeTest, WithoutADaemonTheStatusStaysUnknown) {
    storeAccess();
    const auto reply = handle(status("example.com"));
    // The eleven keys of a plain rules reply, with nothing added by a tunnel.
    EXPECT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply["connection"], "unknown");
    EXPECT_EQ(reply["route"], "unknown");
}

TEST_F(BridgeTest, TheDaemonsStatusWithoutAConnectedTunnel) {
    storeAccess();
    startDaemon();
    // No configuration at all (the daemon keeps none of another provider).
    auto reply = handle(status("example.com"));
    // A daemon that answers and has no configuration is a known state, so the route is "direct".
    // Without a daemon both values stay "unknown".
    EXPECT_EQ(reply["connection"], "disconnected");
    EXPECT_EQ(reply["route"], "direct");

    // Ours, stopping: the provider holds its stop.
    const auto identifier = saveConfiguration();
    test::ProviderScript script;
    // Keeps the tunnel in its stopping state for as long as the test needs it.
    script.completesStop = false;
    ferrowin->providers().setScript(script);
    start(identifier);
    test::runCoroutine(daemonRuntime.executor(), setupClient->stopVPNTunnel(identifier));
    reply = handle(status("example.com"));
    // A stopping tunnel is neither up nor down: it is reported as "connecting", its route as
    // unknown, and no further keys are added.
    EXPECT_EQ(reply["connection"], "connecting");
    EXPECT_EQ(reply["route"], "unknown");
    EXPECT_EQ(reply.size(), 11u);
    // Lets the held stop finish before the fixture takes the daemon down.
    ferrowin->providers().latest()->completeStop();
}

TEST_F(BridgeTest, AConnectedTunnelsAnswerIsMergedOverTheReply) {
    storeAccess();
    startDaemon();
    const auto identifier = saveConfiguration();
    test::ProviderScript script;
    // Six fields: "connection" and "route" replace values already in the reply, the other four are
    // new.
    script.reply = [](const Bytes&) {
        return std::optional<Bytes>(toBytes(
            R"({"connection":"connected","route":"vpn","ruleApplied":true,"node":"de-1","mode":"services","sampledAt":1780000000.5})"));
    };
    ferrowin->providers().setScript(script);
    start(identifier);

    const auto reply = handle(status("example.com"));
    // 11 keys of the rules reply plus ruleApplied, node, mode and sampledAt.
    EXPECT_EQ(reply.size(), 15u);
    EXPECT_EQ(reply["connection"], "connected");
    EXPECT_EQ(reply["route"], "vpn");
    EXPECT_EQ(reply["node"], "de-1");
    // A half is exact in binary, so the fraction can be compared for equality.
    EXPECT_EQ(reply["sampledAt"], 1780000000.5);
    const auto messages = ferrowin->providers().latest()->messages();
    // One status request puts exactly one question to the tunnel, and it names the domain asked
    // about.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::string(messages[0].begin(), messages[0].end()),
              R"({"type":"browser-site-status","domain":"example.com"})");

    // "rules" never asks the tunnel.
    handle(Json::object({{"action", "rules"}}));
    EXPECT_EQ(ferrowin->providers().latest()->messages().size(), 1u);
}

TEST_F(BridgeTest, ATunnelAnswerThatIsNoObjectCountsAsNone) {
    storeAccess();
    startDaemon();
    const auto identifier = saveConfiguration();
    test::ProviderScript script;
    // Valid JSON, but an array, so there are no fields to merge.
    script.reply = [](const Bytes&) { return std::optional<Bytes>(toBytes(R"(["connected"])")); };
    ferrowin->providers().setScript(script);
    start(identifier);

    const auto reply = handle(status("example.com"));
    EXPECT_EQ(reply["connection"], "unknown");
    EXPECT_EQ(reply.size(), 11u);
    // Shows that the tunnel was asked: "unknown" comes from dropping its answer, not from skipping
    // the question.
    EXPECT_EQ(ferrowin->providers().latest()->messages().size(), 1u);
}

TEST_F(BridgeTest, ATunnelThatDoesNotAnswerWithinThreeSecondsIsIgnored) {
    storeAccess();
    startDaemon();
    const auto identifier = saveConfiguration();
    // Holds the provider's answer back until the test lets it go. The script captures a
    // shared_future by copy and waits on that.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    test::ProviderScript script;
    script.reply = [released](const Bytes&) {
        // Bounded in real time, so a test that fails before set_value does not block the provider
        // for good.
        released.wait_for(std::chrono::seconds(10));
        // Would turn the reply into "connected" if it were still used after the time-out.
        return std::optional<Bytes>(toBytes(R"({"connection":"connected","route":"vpn"})"));
    };
    ferrowin->providers().setScript(script);
    start(identifier);

    auto pending = begin(status("example.com"));
    // The clock may move only once the question has reached the provider; moved earlier, the time
    // could pass before the bridge had begun to wait.
    ASSERT_TRUE(test::waitUntil([&] { return ferrowin->providers().latest()->messages().size() == 1; }));
    // At 2.9 virtual seconds the reply must still be pending, which is watched for 100 real
    // milliseconds. The next 0.1 completes the three seconds and must release it.
    time->advance(2.9);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    time->advance(0.1);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto reply = pending.get();
    EXPECT_EQ(reply["connection"], "unknown");
    EXPECT_EQ(reply.size(), 11u);
    // Frees the provider, still waiting in its script, before the fixture is torn down.
    release->set_value();
}

// In the handler role the tunnel's state comes from the shared store instead of the daemon. A
// connected tunnel runs alongside, so a question sent to it by mistake would show up in its
// messages at the end.
TEST_F(BridgeTest, TheBrowserHandlerRatesTheStoredStateByItsAge) {
    storeAccess();
    becomeBrowserHandler();
    startDaemon();  // present, but the handler never asks it
    const auto identifier = saveConfiguration();
    start(identifier);

    // Nothing stored yet.
    auto reply = handle(status("www.example.com"));
    EXPECT_EQ(reply["connection"], "unknown");
    EXPECT_EQ(reply.size(), 11u);

    BrowserTunnelState state;
    state.running = true;
    state.ready = true;
    state.node = "nl-2";
    state.mode = "services";
    state.domains = {"example.com"};
    // An age of 25 seconds still counts. The 26 seconds tried further down are too old, and the
    // reply falls back to the eleven plain keys.
    state.sampledAt = now() - 25;
    store.save(state, SharedSecureStore::Account::browserTunnelState);
    reply = handle(status("www.example.com"));
    EXPECT_EQ(reply.size(), 15u);
    EXPECT_EQ(reply["connection"], "connected");
    EXPECT_EQ(reply["route"], "vpn");
    EXPECT_EQ(reply["ruleApplied"], true);

    state.sampledAt = now() - 26;
    store.save(state, SharedSecureStore::Account::browserTunnelState);
    reply = handle(status("www.example.com"));
    EXPECT_EQ(reply.size(), 11u);
    EXPECT_EQ(reply["connection"], "unknown");
    // Checked last, so it holds for all three requests above.
    EXPECT_TRUE(ferrowin->providers().latest()->messages().empty());
}

}  // namespace
}  // namespace qm
