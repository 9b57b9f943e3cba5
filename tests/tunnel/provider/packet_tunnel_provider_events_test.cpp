// The provider's answers to the app's messages, to pushed catalogs, to path
// changes, sleep and wake, and its ordered stop, on virtual time.

#include "tests/tunnel/provider/provider_fixture.hpp"

#include <atomic>
#include <thread>

#include "platform/core/osta_error.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "tunnel/provider/attempt_labels.hpp"

namespace qm::test {
namespace {

using Lines = std::vector<std::vector<std::string>>;

class ProviderEventsTest : public ProviderTest {
protected:
    // The reply to one message: outer none when no completion came.
    std::optional<std::optional<Bytes>> ask(const std::string& message) {
        auto reply = std::make_shared<std::optional<std::optional<Bytes>>>();
        auto mutex = std::make_shared<std::mutex>();
        provider->handleAppMessage(toBytes(message), [reply, mutex](std::optional<Bytes> bytes) {
            std::lock_guard guard(*mutex);
            *reply = std::move(bytes);
        });
        settle();
        std::lock_guard guard(*mutex);
        return *reply;
    }
    // kind, network, duration, code of the platform events recorded since the last call.
    Lines platformEvents() {
        Lines lines;
        for (const auto& r : events->takeRecords()) {
            if (r.kind == "reconnect" || r.kind == "connect") continue;
            lines.push_back({r.kind, r.network, std::to_string(r.duration), r.code});
        }
        return lines;
    }
    std::vector<std::string> logLines(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const auto& message : logs->messages()) {
            if (message.starts_with(prefix)) lines.push_back(message);
        }
        return lines;
    }
};

TEST_F(ProviderEventsTest, EachMessageKindGetsItsReply) {
    auto configuration = legacyConfiguration();
    configuration["uiProgressReference"] = Bytes{1, 2};
    configuration["uiProgressAttempt"] = std::string("attempt-1");
    start(configuration);

    // Empty data and no data are different answers.
    const std::optional<std::optional<Bytes>> emptyReply(std::in_place, Bytes{});
    const std::optional<std::optional<Bytes>> noReply(std::in_place);
    EXPECT_EQ(ask("diagnostics-changed"), emptyReply);
    EXPECT_EQ(ask("diagnostics-changed\n"), noReply);
    EXPECT_EQ(ask(R"({"type":"browser-site-status","domain":"localhost"})"), noReply);

    const auto snapshot = ask("connection-snapshot");
    ASSERT_TRUE(snapshot && *snapshot);
    const auto decoded = json::decodeBytes<ConnectionSnapshot>(**snapshot);
    EXPECT_EQ(decoded.node, "legacy");
    EXPECT_FALSE(decoded.ready);
    EXPECT_EQ(decoded.mode, "services");
    EXPECT_FALSE(decoded.connectedAt);
    EXPECT_EQ(decoded.session, state().connectionSession);

    const auto site = ask(R"({"type":"browser-site-status","domain":"example.com"})");
    ASSERT_TRUE(site && *site);
    const auto status = json::parse(**site);
    EXPECT_EQ(status["connection"], "connecting");
    EXPECT_EQ(status["node"], "legacy");

    // The settings answer: applied, the browser state refreshed and stored,
    // the progress line of this attempt.
    const auto sync = ask(R"({"kind":"direct-sync","marker":"AA=="})");
    ASSERT_TRUE(sync && *sync);
    const auto reply = FerrowinRuntime::acceptReply(**sync);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->progress, "Подключаемся: " + tunnelNodeLabel("legacy"));
    ASSERT_TRUE(reply->browser);
    const auto browser = json::decodeBytes<BrowserTunnelState>(*reply->browser);
    EXPECT_TRUE(browser.running);
    EXPECT_FALSE(browser.ready);
    EXPECT_EQ(browser.node, "legacy");
    EXPECT_EQ(tunnelRuntime->value("support-diagnostic-marker"), Bytes{0});
}

TEST_F(ProviderEventsTest, ProgressReachesTheAppOnlyWhenItAskedForIt) {
    tunnelRuntime->publishProgress("");
    start(legacyConfiguration());
    EXPECT_EQ(progress(), "Подключаемся: " + tunnelNodeLabel("legacy"));
    EXPECT_EQ(tunnelRuntime->currentProgress(), "");
}

TEST_F(ProviderEventsTest, ProbePassLogsEveryProbeAndConnectsAfterTheLast) {
    probes.setAnswer("nl-1", 0.0425);
    probes.setAnswer("de-1", std::nullopt);
    probes.setAnswer("fi-1", 0.2);
    start(catalogConfiguration(
        {makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20"), makeNode("fi-1", "203.0.113.30")}));
    auto lines = logLines("Node probe ");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Node probe id=de-1 milliseconds=-1",
                                               "Node probe id=fi-1 milliseconds=200",
                                               "Node probe id=nl-1 milliseconds=42"}));
    ASSERT_EQ(transports.count(), 1u);
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.10");  // the fastest
    EXPECT_TRUE(state().lastProbeAt);
}

TEST_F(ProviderEventsTest, APushedCatalogIsAdoptedStoredAndMovesOffANodeThatLeft) {
    const auto nl = makeNode("nl-1", "203.0.113.10");
    const auto de = makeNode("de-1", "203.0.113.20");
    start(catalogConfiguration({nl}));
    ASSERT_EQ(transports.count(), 1u);
    ASSERT_TRUE(transports.latest()->asksForCatalogs());
    auto push = [&](std::int64_t version, std::vector<VPNNode> nodes) {
        auto catalog = makeCatalog(std::move(nodes), now());
        catalog.version = version;
        const auto bytes = signer.sign(catalog);
        transports.latest()->pushCatalog(bytes);
        settle();
        return bytes;
    };

    push(1, {nl, de});  // not newer than the one in use
    EXPECT_TRUE(logLines("Catalog ").empty());
    const auto kept = push(2, {nl, de});
    EXPECT_EQ(logLines("Catalog "), std::vector<std::string>{"Catalog accepted version=2 nodes=2"});
    EXPECT_EQ(defaults().data("nodeCatalog").value, kept);
    EXPECT_EQ(transports.count(), 1u);  // the node in use is still listed
    EXPECT_EQ(state().nodes.size(), 2u);

    const auto moved = push(3, {de});
    EXPECT_EQ(defaults().data("nodeCatalog").value, moved);
    ASSERT_EQ(transports.count(), 2u);
    EXPECT_TRUE(transports.made().front()->stopped());
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.20");
    const auto s = state();
    EXPECT_EQ(s.knownEndpoints, (std::set<std::string>{"203.0.113.10", "203.0.113.20"}));
    // The start has not completed: not reasserting.
    EXPECT_EQ(host->reasserting().back(), false);

    push(4, {{}});  // a malformed node: ignored with the verifier's text
    EXPECT_EQ(logLines("Catalog ignored: ").size(), 1u);
    EXPECT_EQ(state().catalog->version, 3);
}

// The reserve entry's name is looked up off the state queue: while a lookup
// hangs, the app's messages are answered and packets flow both ways.
TEST_F(ProviderEventsTest, AHangingLookupOfTheReserveEntryHoldsNothingElseUp) {
    const auto nl = makeNode("nl-1", "203.0.113.10");
    const auto de = makeNode("de-1", "203.0.113.20");
    auto configuration = catalogConfiguration({nl, de});
    configuration["reserveURL"] = std::string("wss://reserve.example.net/v1/reserve");
    configuration["reserveTicket"] = std::string("ticket-1");
    configuration["reserveNodeID"] = std::string("de-1");
    auto routed = welcome();
    routed.routes = {{"192.0.2.0", 24}};
    transports.setScript({.welcome = routed, .failure = std::nullopt});

    // The start's lookup hangs: no attempt yet, but the app gets its answers.
    holdReserveLookups = true;
    start(configuration);
    EXPECT_EQ(resolvedHosts, std::vector<std::string>{"reserve.example.net"});
    EXPECT_EQ(transports.count(), 0u);
    const auto waiting = ask("connection-snapshot");
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_FALSE(json::decodeBytes<ConnectionSnapshot>(**waiting).ready);
    holdReserveLookups = false;
    answerReserveLookups();
    ASSERT_EQ(transports.count(), 1u);
    ASSERT_TRUE(host->applier->completeNext());
    settle();
    ASSERT_EQ(startCompletions().size(), 1u);

    // A pushed catalog needs the entry's addresses again; its lookup hangs.
    holdReserveLookups = true;
    auto pushed = makeCatalog({nl, de, makeNode("fi-1", "203.0.113.30")}, now());
    pushed.version = 2;
    transports.latest()->pushCatalog(signer.sign(pushed));
    settle();
    EXPECT_EQ(resolvedHosts.size(), 2u);
    const Bytes v4Packet{0x45, 0, 0, 20, 1, 2, 3, 4};
    transports.latest()->packet(v4Packet);
    ASSERT_TRUE(host->flow->deliver({v4Packet}));
    settle();
    EXPECT_EQ(host->flow->written().size(), 1u);
    EXPECT_EQ(transports.latest()->sent(), std::vector<std::vector<Bytes>>{{v4Packet}});
    const auto running = ask("connection-snapshot");
    ASSERT_TRUE(running && *running);
    EXPECT_TRUE(json::decodeBytes<ConnectionSnapshot>(**running).ready);
    EXPECT_EQ(state().catalog->version, 1);

    // Once the addresses come, the catalog is judged and taken.
    answerReserveLookups();
    EXPECT_EQ(logLines("Catalog "), std::vector<std::string>{"Catalog accepted version=2 nodes=3"});
    const auto s = state();
    EXPECT_EQ(s.catalog->version, 2);
    EXPECT_EQ(s.nodes, std::vector<VPNNode>{de});
    EXPECT_TRUE(s.knownEndpoints.contains("198.51.100.20"));
    EXPECT_EQ(transports.count(), 1u);
}

TEST_F(ProviderEventsTest, AStopWhileTheReserveEntryIsLookedUpEndsTheStartAtOnce) {
    auto configuration = catalogConfiguration({makeNode("de-1", "203.0.113.20")});
    configuration["reserveURL"] = std::string("wss://reserve.example.net/v1/reserve");
    configuration["reserveTicket"] = std::string("ticket-1");
    configuration["reserveNodeID"] = std::string("de-1");
    holdReserveLookups = true;
    start(configuration);
    std::atomic<int> stopped{0};
    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [&] { ++stopped; });
    settle();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(onlyFailure().text(), "Подключение отменено");
    // The late answer starts nothing.
    answerReserveLookups();
    advance(120);
    EXPECT_EQ(transports.count(), 0u);
    EXPECT_EQ(startCompletions().size(), 1u);
    EXPECT_FALSE(state().running);
}

TEST_F(ProviderEventsTest, PathChangesAreRecordedAndRestartTheLoopWhileConnecting) {
    start(legacyConfiguration());
    ASSERT_EQ(transports.count(), 1u);
    EXPECT_EQ(state().networkClass, "ethernet");
    EXPECT_EQ(state().pathSignature, "satisfied-ethernet");
    EXPECT_TRUE(platformEvents().empty());  // the first path records nothing

    paths.set(ScriptedNetworkPaths::path(true, InterfaceClass::ethernet));  // same signature
    settle();
    EXPECT_TRUE(platformEvents().empty());
    EXPECT_EQ(transports.count(), 1u);

    paths.set(ScriptedNetworkPaths::path(true, InterfaceClass::wifi));
    settle();
    EXPECT_EQ(platformEvents(), (Lines{{"network_change", "wifi", "0.000000", "ethernet_to_wifi"}}));
    // Not ready yet: a new attempt at once, and no reasserting while the start waits.
    EXPECT_EQ(transports.count(), 2u);
    EXPECT_EQ(host->reasserting().back(), false);
    EXPECT_TRUE(state().recoveryStarted);

    paths.set(ScriptedNetworkPaths::path(false, InterfaceClass::other));
    settle();
    EXPECT_EQ(platformEvents(), (Lines{{"network_lost", "other", "0.000000", "wifi_to_other"}}));
    EXPECT_EQ(transports.count(), 2u);  // waits for a satisfied path
}

TEST_F(ProviderEventsTest, StopDuringTheStartRunsEveryStepInOrder) {
    start(legacyConfiguration());
    tunnelRuntime->setValue(toBytes("marker"), "support-diagnostic-marker");
    tunnelRuntime->setValue(toBytes("journal"), "support-diagnostic-tunnel");
    events->takeRecords();
    std::atomic<int> stopped{0};
    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [&] { ++stopped; });
    settle();
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(onlyFailure().text(), "Подключение отменено");
    // The stop's event, then the release of the settings.
    EXPECT_EQ(platformEvents(), (Lines{{"stop", "ethernet", "0.000000", "reason_1"},
                                       {"stop", "ethernet", "0.000000", "settings_cleared"}}));
    EXPECT_EQ(logLines("Tunnel stopped"), std::vector<std::string>{"Tunnel stopped reason=1"});
    EXPECT_FALSE(tunnelRuntime->value("support-diagnostic-marker"));
    EXPECT_FALSE(tunnelRuntime->value("support-diagnostic-tunnel"));
    const auto browser = json::decodeBytes<BrowserTunnelState>(*tunnelRuntime->value("browser-tunnel-state"));
    EXPECT_FALSE(browser.running);
    const auto s = state();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.monitor);
    EXPECT_TRUE(transports.latest()->stopped());
    EXPECT_EQ(host->reasserting().back(), false);

    // The old monitor is gone: a path change records nothing.
    paths.set(ScriptedNetworkPaths::path(true, InterfaceClass::wifi));
    settle();
    EXPECT_TRUE(platformEvents().empty());
    // Messages after the stop still get answers from the fields as they are.
    const auto snapshot = ask("connection-snapshot");
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_FALSE(json::decodeBytes<ConnectionSnapshot>(**snapshot).ready);
}

TEST_F(ProviderEventsTest, SleepAndWakeAreRecordedWithoutTouchingTheChannel) {
    start(legacyConfiguration());
    events->takeRecords();
    std::atomic<int> slept{0};
    provider->sleep([&] { ++slept; });
    provider->wake();
    settle();
    EXPECT_EQ(slept, 1);
    EXPECT_EQ(platformEvents(), (Lines{{"sleep", "", "0.000000", ""}, {"wake", "", "0.000000", ""}}));
    EXPECT_FALSE(transports.latest()->stopped());
}

// Messages arrive on the host's threads while the start sets the token; the
// diagnostics hand-over must read it on the state queue. Under
// ThreadSanitizer a read on the calling thread is reported as a race; the
// sender posts nothing else to the queue, which would order the two.
TEST_F(ProviderEventsTest, MessagesDuringTheStartNeverTouchTheFieldsOffTheQueue) {
    host = std::make_shared<FakeProviderHost>(protocolWith(legacyConfiguration()), 1000);
    provider = PacketTunnelProvider::create(host, environment());
    std::atomic<int> empty{0};
    std::atomic<bool> go{false};
    std::thread sender([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            provider->handleAppMessage(toBytes("diagnostics-changed"), [&](std::optional<Bytes> reply) {
                if (reply && reply->empty()) ++empty;
            });
        }
    });
    go = true;
    provider->startTunnel(bootstrap(), [](std::optional<Error>) {});
    sender.join();
    settle();
    EXPECT_EQ(empty, 200);
    EXPECT_EQ(state().token, deviceToken);
}

}  // namespace
}  // namespace qm::test
