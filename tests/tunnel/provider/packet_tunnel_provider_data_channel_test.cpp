// The provider from a node's welcome to a running tunnel, on virtual time
// with the fake host's applier and packet flow: the pre-settings check, the
// settings, the data-channel confirmation that completes the start, policy
// revisions and their acknowledgements, packets both ways, the retry reset
// and the release at a stop or a terminal failure.

#include "tests/tunnel/provider/provider_fixture.hpp"

#include "platform/core/osta_error.hpp"

namespace qm::test {
namespace {

const Bytes v4Packet{0x45, 0, 0, 20, 1, 2, 3, 4};
const Bytes v6Packet{0x60, 0, 0, 0, 0, 0};

class DataChannelTest : public ProviderTest {
protected:
    static TunnelWelcome routedWelcome(std::vector<TunnelRoute> routes = {{"192.0.2.0", 24}}) {
        auto result = welcome();
        result.routes = std::move(routes);
        return result;
    }

    bool logged(const std::string& prefix) {
        for (const auto& line : logs->messages()) {
            if (line.starts_with(prefix)) return true;
        }
        return false;
    }

    // Starts with the legacy node, whose welcome arrives and whose pings
    // are answered at once; returns with the settings waiting to apply.
    void startToSettings() {
        transports.setScript({.welcome = routedWelcome(), .failure = std::nullopt});
        start(legacyConfiguration());
        ASSERT_EQ(host->applier->pending(), 1u);
    }
    void completeApply(std::optional<Error> error = std::nullopt) {
        ASSERT_TRUE(host->applier->completeNext(std::move(error)));
        settle();
    }
    bool ready() {
        return read([](const PacketTunnelProvider& p) { return p.state().ready; });
    }
};

TEST_F(DataChannelTest, TheDataChannelConfirmedAfterTheSettingsCompletesTheStart) {
    startToSettings();
    EXPECT_EQ(transports.latest()->pings(), 1u);
    EXPECT_TRUE(logged("Pre-settings channel confirmed, generation="));
    const auto settings = host->applier->applied().at(0);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->tunnelRemoteAddress, "203.0.113.5");
    EXPECT_EQ(*settings->ipv4Settings->includedRoutes, (std::vector<IPv4Route>{{"192.0.2.0", "255.255.255.0"}}));
    // The node's own address stays outside the tunnel.
    EXPECT_EQ(*settings->ipv4Settings->excludedRoutes, (std::vector<IPv4Route>{{"203.0.113.5", "255.255.255.255"}}));
    EXPECT_TRUE(startCompletions().empty());
    EXPECT_FALSE(ready());

    completeApply();
    // The second ping travels over the new routes; then the start completes.
    EXPECT_EQ(transports.latest()->pings(), 2u);
    ASSERT_EQ(startCompletions().size(), 1u);
    EXPECT_FALSE(startCompletions().front().has_value());
    EXPECT_TRUE(ready());
    EXPECT_EQ(host->reasserting().back(), false);
    EXPECT_EQ(defaults().string("lastNode").value, "legacy");
    const auto network = state().networkClass;
    EXPECT_EQ(defaults().string("lastNode." + network).value, "legacy");
    EXPECT_TRUE(logs->contains("Node ready id=legacy network=" + network));
    EXPECT_TRUE(logged("Data channel confirmed, generation="));
    EXPECT_TRUE(logs->contains(
        "Data channel confirmed, generation=" +
        std::to_string(read([](const PacketTunnelProvider& p) { return p.state().generation; })) + ", routes=1"));
    EXPECT_EQ(host->flow->readsStarted(), 1);

    // A repeated welcome with the same settings is confirmed by a new ping
    // without an apply.
    transports.latest()->welcome(routedWelcome());
    settle();
    EXPECT_EQ(host->applier->applied().size(), 1u);
    EXPECT_EQ(transports.latest()->pings(), 4u);
    EXPECT_TRUE(logged("Keeping existing routes for connection generation="));
    EXPECT_EQ(startCompletions().size(), 1u);
}

TEST_F(DataChannelTest, TheAddressTheChannelReachedStaysOutsideTheTunnel) {
    // A node named by a host name: the name cannot be a route, the address
    // its connection reached can.
    auto protocol = protocolWith(legacyConfiguration());
    protocol.serverAddress = "node.example.net";
    transports.setScript({.welcome = routedWelcome(), .remoteAddress = "198.51.100.77"});
    startWith(protocol);
    ASSERT_EQ(host->applier->pending(), 1u);
    auto settings = host->applier->applied().at(0);
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings->ipv4Settings->excludedRoutes, (std::vector<IPv4Route>{{"198.51.100.77", "255.255.255.255"}}));
    completeApply();
    ASSERT_TRUE(ready());

    // A reconnect that reaches the same address applies nothing new; one
    // that reaches another moves the exclusion with it.
    transports.latest()->fail(OstaError::message("Потеряна связь с сервером"));
    advance(6);  // the node's retry window after a failure
    ASSERT_EQ(transports.count(), 2u);
    EXPECT_EQ(host->applier->applied().size(), 1u);
    EXPECT_TRUE(ready());
    transports.setScript({.welcome = routedWelcome(), .remoteAddress = "2001:db8::77"});
    transports.latest()->fail(OstaError::message("Потеряна связь с сервером"));
    advance(6);
    ASSERT_EQ(transports.count(), 3u);
    ASSERT_EQ(host->applier->applied().size(), 2u);
    settings = host->applier->applied().at(1);
    EXPECT_EQ(*settings->ipv4Settings->excludedRoutes, std::vector<IPv4Route>{});
    EXPECT_EQ(*settings->ipv6Settings->excludedRoutes, (std::vector<IPv6Route>{{"2001:db8::77", 128}}));
}

TEST_F(DataChannelTest, PolicyRevisionsCountOnlyOnceTheChannelIsReady) {
    startToSettings();
    TunnelPolicyUpdate early{"policy", 5, routedWelcome({{"192.0.2.0", 24}, {"198.51.100.0", 24}})};
    transports.latest()->policy(early);
    settle();
    completeApply();
    EXPECT_EQ(host->applier->applied().size(), 1u);
    EXPECT_TRUE(transports.latest()->acknowledged().empty());

    TunnelPolicyUpdate revision{"policy", 6, routedWelcome({{"198.51.100.0", 24}})};
    transports.latest()->policy(revision);
    settle();
    ASSERT_EQ(host->applier->applied().size(), 2u);
    // The earlier route stays leased.
    EXPECT_EQ(host->applier->applied()[1]->ipv4Settings->includedRoutes->size(), 2u);
    EXPECT_TRUE(transports.latest()->acknowledged().empty());
    completeApply();
    EXPECT_EQ(transports.latest()->acknowledged(), std::vector<std::uint64_t>{6});
    // Only the policy version changes: nothing to apply, still acknowledged.
    revision.revision = 7;
    revision.welcome.policyVersion = "2";
    transports.latest()->policy(revision);
    settle();
    EXPECT_EQ(host->applier->applied().size(), 2u);
    EXPECT_EQ(transports.latest()->acknowledged(), (std::vector<std::uint64_t>{6, 7}));
}

TEST_F(DataChannelTest, PacketsFlowBothWaysOnceReady) {
    startToSettings();
    // Before readiness nothing reads and inbound packets are dropped.
    transports.latest()->packet(v4Packet);
    settle();
    EXPECT_TRUE(host->flow->written().empty());
    EXPECT_EQ(host->flow->readsStarted(), 0);
    completeApply();

    ASSERT_TRUE(host->flow->deliver({v4Packet, v6Packet}));
    settle();
    EXPECT_EQ(transports.latest()->sent(), (std::vector<std::vector<Bytes>>{{v4Packet, v6Packet}}));
    EXPECT_EQ(host->flow->readsStarted(), 2);

    // A burst from the stream: every valid packet reaches the device, in
    // order, in one write.
    transports.latest()->packets({v6Packet, Bytes{0x10, 0}, v4Packet});
    transports.latest()->sentBytes(120);
    settle();
    const auto written = host->flow->written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].protocol, 30);
    EXPECT_EQ(written[1].protocol, 2);
    EXPECT_EQ(host->flow->writeCalls(), std::vector<std::size_t>{2});
    const auto counters = read([](const PacketTunnelProvider& p) {
        return std::pair{p.packetLoop().receivedBytes(), p.packetLoop().sentBytes()};
    });
    EXPECT_EQ(counters.first, v6Packet.size() + v4Packet.size());
    EXPECT_EQ(counters.second, 120u);
}

TEST_F(DataChannelTest, AStopReleasesTheSettingsAndEndsTheReadLoop) {
    startToSettings();
    completeApply();
    const auto epoch = read([](const PacketTunnelProvider& p) { return p.packetLoop().packetReads().epoch; });
    std::promise<void> stopped;
    auto done = stopped.get_future();
    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [&] { stopped.set_value(); });
    awaitFuture(done);
    const auto applied = host->applier->applied();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_FALSE(applied[1].has_value());
    EXPECT_EQ(read([](const PacketTunnelProvider& p) { return p.packetLoop().packetReads().epoch; }), epoch + 1);
    EXPECT_FALSE(read([](const PacketTunnelProvider& p) { return p.settingsPump().appliedWelcome().has_value(); }));
    // The read of the old loop finds nothing to do.
    ASSERT_TRUE(host->flow->deliver({v4Packet}));
    settle();
    EXPECT_TRUE(transports.latest()->sent().empty());
}

TEST_F(DataChannelTest, ATerminalFailureAfterTheTunnelWasUpReleasesThenCancels) {
    startToSettings();
    completeApply();
    transports.latest()->fail(OstaError::trafficExhausted());
    settle();
    const auto applied = host->applier->applied();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_FALSE(applied[1].has_value());
    ASSERT_EQ(host->cancels().size(), 1u);
    EXPECT_TRUE(OstaError::isTrafficExhausted(**host->cancels().begin()));
    EXPECT_EQ(startCompletions().size(), 1u);
}

TEST_F(DataChannelTest, RetriesCountFromZeroAMinuteAfterReadiness) {
    probes.setAnswer("nl-1", 0.05);
    probes.setAnswer("de-1", 0.08);
    transports.setScript({.welcome = std::nullopt, .failure = OstaError::message("Соединение с сервером закрыто")});
    start(catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    transports.setScript({.welcome = routedWelcome(), .failure = std::nullopt});
    advance(0.2);
    ASSERT_EQ(host->applier->pending(), 1u);
    completeApply();
    ASSERT_TRUE(ready());
    EXPECT_EQ(state().retries, 1);
    advance(59);
    EXPECT_EQ(state().retries, 1);
    advance(1);
    EXPECT_EQ(state().retries, 0);
}

}  // namespace
}  // namespace qm::test
