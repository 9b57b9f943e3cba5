// One start through the real daemon, its socket and the real transport to a
// fake TLS node: from the app's configuration and start option to the node's
// welcome and the channel check, then the app's stop.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/process_identity.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/controlplane/runtime_value_store.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm::test {
namespace {

using tunnelhost::TunnelStatus;

// The catalog names its nodes by public addresses; the test's connections
// to them go to the fake nodes on loopback.
constexpr const char* nodeAddress = "203.0.113.10";

// The certificate lists the catalog's public address, although the fake node is reached on
// loopback. Each node gets a fresh self-signed certificate, which configuration() later copies
// into that node's catalog entry.
FakeNodeOptions nodeOptions(const std::string& address = nodeAddress,
                            FakeNodeScript script = FakeNodeScript::welcoming()) {
    FakeNodeOptions options;
    CertificateOptions certificate;
    certificate.commonName = "node.test";
    certificate.ipAddresses = {address};
    options.certificate = makeSelfSigned(certificate);
    options.script = std::move(script);
    return options;
}

// Connections to the catalog's documentation addresses go to loopback.
std::shared_ptr<ByteStream> toLoopback(const SerialQueue& queue, TlsStreamParameters parameters) {
    // Only the host changes. The port stays as the catalog gave it, and that port is what tells
    // one fake node from another once they all share 127.0.0.1. A host outside the prefix is
    // dialled as it stands.
    if (parameters.host.starts_with("203.0.113.")) parameters.host = "127.0.0.1";
    return TlsStream::create(queue, std::move(parameters));
}

// Runs the provider inside a real daemon and drives it as the app would, through a client on the
// daemon's socket. SetUp builds the provider's environment, hands it to the daemon as a factory
// and starts the daemon; tests then save a configuration, start a tunnel and watch both ends, the
// client's status and the fake node's session.
class ProviderThroughDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        const auto state = dir.path() / "state";
        std::filesystem::create_directories(state);
        // This replaces the mode instead of adding to it, so group and others lose whatever access
        // the umask had left them.
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        // The same tunnelRuntime object goes into the diagnostics, the shared store and the
        // environment, so all three work on one runtime state.
        diagnostics = diagnosticsFor(runtime, state / "connection-diagnostics-v1.json",
                                     identityUnder(dir.path(), ProcessRole::tunnel), tunnelRuntime);

        PacketTunnelProvider::Environment environment;
        environment.runtime = &runtime;
        environment.logger = Logger(logs, "com.tarnel.ostavpn", "tunnel");
        environment.defaultsFile = state / "defaults.json";
        environment.sharedStore = tunnelStore(tunnelRuntime);
        environment.tunnelRuntime = tunnelRuntime;
        environment.keychainDirectory = state / "keychain";
        environment.diagnostics = diagnostics;
        environment.report = diagnostics->report();
        environment.privileged = true;
        // The transport and the probes each open their own connections, so both need toLoopback.
        // With only one of them redirected, the other would dial a documentation address and never
        // reach a fake node.
        environment.makeTransport = TunnelTransportLink::factory(runtime, toLoopback);
        environment.startProbe = tlsNodeProbes(runtime, toLoopback);

        FerrowinDaemon::Settings settings;
        settings.stateDirectory = state;
        settings.socketPath = dir.path() / "run" / "ferrowin.sock";
        // The environment is moved into the factory, so every field has to be set above this line.
        settings.factory = PacketTunnelProvider::factory(std::move(environment));
        settings.logger = Logger(logs, "com.quillmere.ferrowin", "daemon");
        daemon = std::make_unique<FerrowinDaemon>(runtime, std::move(settings));
        daemon->start();
        client = std::make_unique<TunnelManagerClient>(runtime.executor(), (dir.path() / "run" / "ferrowin.sock").string());
    }

    // The client goes first, then the daemon, while the runtime they both use is still alive as a
    // member. Shutdown reports its end through a callback, so the test thread waits for it before
    // the daemon is destroyed; the limit keeps a stuck shutdown from hanging the whole run.
    void TearDown() override {
        client.reset();
        std::promise<void> done;
        auto finished = done.get_future();
        daemon->shutdown([&] { done.set_value(); });
        finished.wait_for(std::chrono::seconds(5));
        daemon.reset();
        diagnostics.reset();
    }

    // Lets the test body use the client's coroutines as blocking calls: the work runs on the
    // runtime's executor and the test thread gets its result.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(runtime.executor(), std::move(work));
    }

    // A catalog of the nodes, each reached at its fake node's port.
    TunnelProviderManager configuration(const std::vector<std::pair<VPNNode, const FakeNode*>>& nodes) {
        std::vector<VPNNode> catalogNodes;
        // The binding copies each pair, so the port and certificate written here change only the
        // catalog's copy, not the caller's node.
        for (auto [catalogNode, fake] : nodes) {
            catalogNode.port = fake->port();
            catalogNode.certificate = fake->certificate().der;
            catalogNodes.push_back(std::move(catalogNode));
        }
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        protocol.serverAddress = nodeAddress;
        protocol.passwordReference = Bytes{0x11, 0x22, 0x33};
        // The certificate and port at this level describe the fixture's own node, even when the
        // catalog lists others. The catalog is signed with the fixture's signer and travels with
        // the matching public key; a key from another signer would not verify it.
        protocol.providerConfiguration = PropertyList{
            {"certificate", node.certificate().der},
            {"port", std::int64_t{node.port()}},
            {"nodeCatalog", signer.sign(makeCatalog(catalogNodes, Clock::system()->now()))},
            {"catalogKey", signer.publicKey()},
        };
        TunnelProviderManager manager;
        manager.protocolConfiguration = protocol;
        manager.localizedDescription = "Квиллмир";
        manager.isEnabled = true;
        return manager;
    }
    TunnelProviderManager configuration() { return configuration({{makeNode("nl-1", nodeAddress), &node}}); }

    // Saving comes first because the start needs the identifier it returns. The token goes into
    // the start option, not the saved configuration, and is spliced into the JSON without
    // escaping, so it must hold no quotes or backslashes: "device_T" gives
    // {"token":"device_T","settings":{"kind":"direct-sync"}}.
    std::string startTunnel(const TunnelProviderManager& manager, const std::string& token) {
        const auto id = run(client->saveToPreferences(manager)).identifier;
        const PropertyList options{{"com.quillmere.direct.bootstrap",
                                    toBytes(R"({"token":")" + token + R"(","settings":{"kind":"direct-sync"}})")}};
        run(client->startVPNTunnel(id, options));
        return id;
    }

    TempDir dir;
    FakeNode node{nodeOptions()};
    // Members are destroyed in reverse order, so the runtime outlives the daemon and client
    // declared below it, and the fake node above outlives the runtime.
    Runtime runtime{2};
    // The provider's logger and the daemon's write to this one sink, so a search through it covers
    // both.
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    // The tunnel's runtime state, as the daemon's services set holds it.
    std::shared_ptr<FerrowinRuntime> tunnelRuntime = std::make_shared<FerrowinRuntime>();
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
    CatalogSigner signer;
    std::unique_ptr<FerrowinDaemon> daemon;
    std::unique_ptr<TunnelManagerClient> client;
};

TEST_F(ProviderThroughDaemon, AStartReachesTheNodesWelcomeAndTheChannelCheck) {
    const std::string token = "device_" + std::string(40, 'T');
    const auto id = startTunnel(configuration(), token);

    auto session = node.nextSession();
    // The upgrade carries the device token from the start option.
    EXPECT_NE(session->request().find(token), std::string::npos);
    // The welcome was accepted: the provider checks the channel with a ping.
    EXPECT_FALSE(session->waitForPing().empty());
    EXPECT_TRUE(logs->contains("Trying node=nl-1 network=unknown"));
    // The start completes only after the settings are applied and a second ping is answered, so
    // after the first ping the tunnel still counts as connecting. The stop below therefore
    // interrupts a start in progress.
    EXPECT_EQ(run(client->fetchStatus(id)), TunnelStatus::connecting);
    for (const auto& line : logs->messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;

    run(client->stopVPNTunnel(id));
    ASSERT_TRUE(waitUntil([&] { return run(client->fetchStatus(id)) == TunnelStatus::disconnected; }));
    // The provider ends an interrupted start with a cancellation error, yet a stop the app asked
    // for must not show up as the reason for the disconnect.
    EXPECT_EQ(run(client->fetchLastDisconnectError(id)), std::nullopt);
    EXPECT_TRUE(session->waitClientClosed());
}

// Two nodes that take the probe's request and hold their answer: the stop
// ends the probe pass, and each node sees its probe's connection close at
// once, long before the probes' own deadline.
TEST_F(ProviderThroughDaemon, AStopDuringAProbePassClosesEveryProbe) {
    // Two nodes are needed to get a probe pass: with the single-node catalog of the test above,
    // the node's first session is already the upgrade with the token.
    FakeNode first{nodeOptions("203.0.113.21", FakeNodeScript::manual())};
    FakeNode second{nodeOptions("203.0.113.22", FakeNodeScript::manual())};
    const auto id = startTunnel(configuration({{makeNode("nl-1", "203.0.113.21"), &first},
                                               {makeNode("de-1", "203.0.113.22"), &second}}),
                                "device_" + std::string(40, 'T'));
    auto firstProbe = first.nextSession();
    auto secondProbe = second.nextSession();
    // The Host header keeps the catalog's address although the connection went to loopback, and
    // the exact match also shows that a probe carries no device token.
    EXPECT_EQ(firstProbe->request(), "GET / HTTP/1.1\r\nHost: 203.0.113.21\r\nConnection: close\r\n\r\n");
    // The text is not compared; the call is there so that the second probe's request has also
    // arrived before the stop.
    secondProbe->request();

    run(client->stopVPNTunnel(id));
    EXPECT_TRUE(firstProbe->waitClientClosed(std::chrono::milliseconds(1500)));
    EXPECT_TRUE(secondProbe->waitClientClosed(std::chrono::milliseconds(1500)));
    ASSERT_TRUE(waitUntil([&] { return run(client->fetchStatus(id)) == TunnelStatus::disconnected; }));
    // Counted after the disconnect: one connection per node means the probe was the only one, with
    // no second probe and no tunnel attempt following the stop.
    EXPECT_EQ(first.connectionsAccepted(), 1u);
    EXPECT_EQ(second.connectionsAccepted(), 1u);
}

}  // namespace
}  // namespace qm::test
