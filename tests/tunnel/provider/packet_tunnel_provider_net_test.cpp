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

// The catalog names the node by a public address; the test's connections to
// it go to the fake node on loopback.
constexpr const char* nodeAddress = "203.0.113.10";

FakeNodeOptions nodeOptions() {
    FakeNodeOptions options;
    CertificateOptions certificate;
    certificate.commonName = "nl-1.node.test";
    certificate.ipAddresses = {nodeAddress};
    options.certificate = makeSelfSigned(certificate);
    return options;
}

class ProviderThroughDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        const auto state = dir.path() / "state";
        std::filesystem::create_directories(state);
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        diagnostics = diagnosticsFor(runtime, state / "connection-diagnostics-v1.json",
                                     identityUnder(dir.path(), ProcessRole::tunnel), tunnelRuntime);

        auto redirect = [this](const SerialQueue& queue, TlsStreamParameters parameters) {
            if (parameters.host == nodeAddress) parameters.host = node.address();
            return TlsStream::create(queue, std::move(parameters));
        };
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
        environment.makeTransport = TunnelTransportLink::factory(runtime, redirect);
        environment.startProbe = tlsNodeProbes(runtime);

        FerrowinDaemon::Settings settings;
        settings.stateDirectory = state;
        settings.socketPath = dir.path() / "run" / "ferrowin.sock";
        settings.factory = PacketTunnelProvider::factory(std::move(environment));
        settings.logger = Logger(logs, "com.quillmere.ferrowin", "daemon");
        daemon = std::make_unique<FerrowinDaemon>(runtime, std::move(settings));
        daemon->start();
        client = std::make_unique<TunnelManagerClient>(runtime.executor(), (dir.path() / "run" / "ferrowin.sock").string());
    }

    void TearDown() override {
        client.reset();
        std::promise<void> done;
        auto finished = done.get_future();
        daemon->shutdown([&] { done.set_value(); });
        finished.wait_for(std::chrono::seconds(5));
        daemon.reset();
        diagnostics.reset();
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(runtime.executor(), std::move(work));
    }

    TunnelProviderManager configuration() {
        auto catalogNode = makeNode("nl-1", nodeAddress);
        catalogNode.port = node.port();
        catalogNode.certificate = node.certificate().der;
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        protocol.serverAddress = nodeAddress;
        protocol.passwordReference = Bytes{0x11, 0x22, 0x33};
        protocol.providerConfiguration = PropertyList{
            {"certificate", node.certificate().der},
            {"port", std::int64_t{node.port()}},
            {"nodeCatalog", signer.sign(makeCatalog({catalogNode}, Clock::system()->now()))},
            {"catalogKey", signer.publicKey()},
        };
        TunnelProviderManager manager;
        manager.protocolConfiguration = protocol;
        manager.localizedDescription = "Квиллмир";
        manager.isEnabled = true;
        return manager;
    }

    TempDir dir;
    FakeNode node{nodeOptions()};
    Runtime runtime{2};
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
    const auto id = run(client->saveToPreferences(configuration())).identifier;
    const PropertyList options{{"com.quillmere.direct.bootstrap",
                                toBytes(R"({"token":")" + token + R"(","settings":{"kind":"direct-sync"}})")}};
    run(client->startVPNTunnel(id, options));

    auto session = node.nextSession();
    // The upgrade carries the device token from the start option.
    EXPECT_NE(session->request().find(token), std::string::npos);
    // The welcome was accepted: the provider checks the channel with a ping.
    EXPECT_FALSE(session->waitForPing().empty());
    EXPECT_TRUE(logs->contains("Trying node=nl-1 network=unknown"));
    EXPECT_EQ(run(client->fetchStatus(id)), TunnelStatus::connecting);
    for (const auto& line : logs->messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;

    run(client->stopVPNTunnel(id));
    ASSERT_TRUE(waitUntil([&] { return run(client->fetchStatus(id)) == TunnelStatus::disconnected; }));
    EXPECT_EQ(run(client->fetchLastDisconnectError(id)), std::nullopt);
    EXPECT_TRUE(session->waitClientClosed());
}

}  // namespace
}  // namespace qm::test
