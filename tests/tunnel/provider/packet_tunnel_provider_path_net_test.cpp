// After a network change the provider asks a QUIC data channel to confirm its
// path: the real transport pings a fake QUIC node on loopback, the provider's
// timers run in virtual time and the path changes come from the test.

#include "tests/tunnel/provider/provider_fixture.hpp"

#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"
#include "tunnel/transport/quic_data_channel.hpp"

namespace qm::test {
namespace {

class QuicPathCheckTest : public ProviderTest {
protected:
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : logs->messages()) std::cerr << "  log: " << line << "\n";
        }
        ProviderTest::TearDown();
    }

    // Starts the tunnel on one node that speaks QUIC and waits until its data
    // channel is ready; returns the node's session.
    std::shared_ptr<FakeQuicSession> connectOverQuic() {
        auto node = makeNode("nl-1", nodeAddress);
        node.port = quicNode.port();  // nothing listens over TCP: no fallback
        node.quicPort = quicNode.port();
        node.certificate = quicNode.certificate().der;
        // A QUIC hello carries a token of 43 characters.
        start(catalogConfiguration({node}), bootstrap(std::string(21, 'q') + "_-" + std::string(20, 'Q')), [this](PacketTunnelProvider::Environment& environment) {
            environment.makeTransport = [this]() -> std::shared_ptr<ProviderTransport> {
                TunnelTransport::Channels channels;
                // The catalog names the node by a public address; its QUIC
                // connections go to the fake node on loopback.
                channels.quic = [](const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner,
                                   const TunnelAttempt& attempt) {
                    auto redirected = attempt;
                    redirected.host = "127.0.0.1";
                    return QuicDataChannel::make(queue, std::move(owner), redirected);
                };
                return std::make_shared<TunnelTransportLink>(TunnelTransport::withChannels(runtime, channels));
            };
        });
        host->applier->completeImmediately();
        auto session = quicNode.nextSession();
        EXPECT_TRUE(waitUntil([&] { return state().ready; }));
        const auto completions = startCompletions();
        EXPECT_TRUE(completions.size() == 1 && !completions.front()) << "the start completes once, without error";
        // What the node received up to now (the channel checks' pings).
        try {
            for (;;) session->nextFrame(std::chrono::milliseconds(50));
        } catch (const std::runtime_error&) {
        }
        events->takeRecords();
        return session;
    }

    // kind, network and code of the path events recorded since the last call,
    // with the durations apart.
    std::vector<std::vector<std::string>> pathEvents(std::vector<double>* durations = nullptr) {
        std::vector<std::vector<std::string>> lines;
        for (const auto& r : events->takeRecords()) {
            if (r.kind == "reconnect" && !r.code.empty()) lines.push_back({r.kind, r.network, "interruption"});
            if (r.kind != "network_change" && !r.kind.starts_with("migration_") && r.code != "recovery_confirmed") {
                continue;
            }
            lines.push_back({r.kind, r.network, r.code});
            if (durations) durations->push_back(r.duration);
        }
        return lines;
    }

    // Moves virtual time in half seconds, letting the queues run between.
    void advanceInSteps(double seconds) {
        for (double done = 0; done < seconds; done += 0.5) advance(0.5);
    }

    static constexpr const char* nodeAddress = "203.0.113.10";
    FakeQuicNode quicNode{[] {
        FakeQuicNodeOptions options;
        CertificateOptions certificate;
        certificate.commonName = "nl-1.node.test";
        certificate.ipAddresses = {nodeAddress, "127.0.0.1"};
        options.certificate = makeSelfSigned(certificate);
        return options;
    }()};
};

TEST_F(QuicPathCheckTest, ANodeAnsweringOnTheNewPathKeepsTheChannel) {
    auto session = connectOverQuic();
    const auto before = state();

    // The node answers the path check's ping only after 2.5 s.
    session->setAnswerPings(false);
    paths.set(ScriptedNetworkPaths::path(true, InterfaceClass::wifi));
    const auto nonce = session->waitForPing();
    EXPECT_EQ(host->reasserting().back(), true);
    advanceInSteps(2.5);
    session->sendFrame(FakeNode::pongText(nonce));
    ASSERT_TRUE(waitUntil([&] { return !state().recoveryStarted; }));

    std::vector<double> durations;
    EXPECT_EQ(pathEvents(&durations), (std::vector<std::vector<std::string>>{
                                          {"network_change", "wifi", "ethernet_to_wifi"},
                                          {"migration_ok", "wifi", ""}}));
    ASSERT_EQ(durations.size(), 2u);
    EXPECT_EQ(durations[0], 0);
    EXPECT_DOUBLE_EQ(durations[1], 2.5);
    EXPECT_EQ(host->reasserting().back(), false);
    EXPECT_TRUE(logs->contains("Transport: Network changed; checking QUIC path before reconnect"));
    EXPECT_TRUE(logs->contains("QUIC path confirmed after network change"));
    // The same channel goes on.
    const auto after = state();
    EXPECT_TRUE(after.ready);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.transport, before.transport);
    EXPECT_EQ(after.connectionSession, before.connectionSession);
}

TEST_F(QuicPathCheckTest, AnUnansweredPathCheckReconnectsOnce) {
    auto session = connectOverQuic();
    const auto before = state();

    session->setAnswerPings(false);
    paths.set(ScriptedNetworkPaths::path(true, InterfaceClass::wifi));
    session->waitForPing();
    // The ping's 8 s pass without a pong: the check fails, and so does the
    // channel; only the check's answer acts.
    advanceInSteps(8.5);
    ASSERT_TRUE(waitUntil([&] { return state().generation != before.generation; }));

    std::vector<double> durations;
    EXPECT_EQ(pathEvents(&durations), (std::vector<std::vector<std::string>>{
                                          {"network_change", "wifi", "ethernet_to_wifi"},
                                          {"migration_failed", "wifi", "path_recovery_failed"}}));
    ASSERT_EQ(durations.size(), 2u);
    EXPECT_GE(durations[1], 8.0);
    EXPECT_LE(durations[1], 8.5);
    EXPECT_FALSE(logs->contains("QUIC path confirmed after network change"));

    // The new attempt goes to the same node over QUIC again, and its ready
    // channel ends the reasserting.
    auto next = quicNode.nextSession();
    ASSERT_TRUE(waitUntil([&] { return state().ready; }));
    const auto after = state();
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_NE(after.transport, before.transport);
    EXPECT_TRUE(after.quicRetryAfter.empty());
    EXPECT_EQ(host->reasserting().back(), false);
    // The new channel reports the recovery from the change on; the failed
    // channel was not counted again as an interruption.
    durations.clear();
    EXPECT_EQ(pathEvents(&durations),
              (std::vector<std::vector<std::string>>{{"ready", "wifi", "recovery_confirmed"}}));
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_GE(durations[0], 8.0);
    EXPECT_FALSE(after.recoveryStarted);
}

}  // namespace
}  // namespace qm::test
