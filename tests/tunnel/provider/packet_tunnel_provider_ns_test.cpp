// The whole tunnel in a network namespace of its own (as root): the daemon
// runs the provider against a fake node on a documentation address; the
// device, its addresses, the policy rules and the table are read back from
// the kernel; a datagram into a routed network crosses the tunnel to the
// node and its answer comes back through the device; a stop releases
// everything, and what a killed daemon left is removed by the next one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "platform/core/process_identity.hpp"
#include "platform/netconfig/linux_tunnel_network.hpp"
#include "platform/netconfig/recording_link_dns.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "tests/peers/fake_node.hpp"
#include "tests/support/catalog_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/netlink_read_back.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/daemon/network_tunnel_leftovers.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"

namespace qm::test {
namespace {

using tunnelhost::TunnelStatus;

constexpr const char* nodeAddress = "198.51.100.10";
constexpr PolicyTable table{7119, 7119};

class TunnelInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NETWORK_NAMESPACE();
        addLoopbackAddress(nodeAddress, 32);
        ProcessIdentity::set(identityUnder(dir.path(), ProcessRole::tunnel));
        state = dir.path() / "state";
        std::filesystem::create_directories(state);
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        runtime = std::make_unique<Runtime>(2);
        diagnostics = ConnectionDiagnostics::make(*runtime, state / "connection-diagnostics-v1.json");
        FakeNodeOptions options;
        options.address = nodeAddress;
        options.script.answerEchoes = true;
        node = std::make_unique<FakeNode>(options);
        startDaemon();
    }

    void TearDown() override {
        client.reset();
        if (daemon) {
            std::promise<void> done;
            auto finished = done.get_future();
            daemon->shutdown([&] { done.set_value(); });
            finished.wait_for(std::chrono::seconds(5));
            daemon.reset();
        }
        node.reset();
        diagnostics.reset();
        runtime.reset();
        std::lock_guard guard(FerrowinRuntime::lock());
        FerrowinRuntime::values().clear();
        FerrowinRuntime::tunnelConsent().reset();
    }

    void startDaemon() {
        PacketTunnelProvider::Environment environment;
        environment.runtime = runtime.get();
        environment.logger = Logger(logs, "com.tarnel.ostavpn", "tunnel");
        environment.defaultsFile = state / "defaults.json";
        environment.keychainDirectory = state / "keychain";
        environment.diagnostics = diagnostics;
        environment.privileged = true;
        environment.makeTransport = TunnelTransportLink::factory(*runtime);
        environment.startProbe = tlsNodeProbes(*runtime);

        auto network = std::make_shared<LinuxTunnelNetwork>(*runtime, dns, table, "qmns%d");
        FerrowinDaemon::Settings settings;
        settings.stateDirectory = state;
        settings.socketPath = dir.path() / "run" / "ferrowin.sock";
        settings.factory = PacketTunnelProvider::factory(std::move(environment));
        settings.logger = Logger(logs, "com.quillmere.ferrowin", "daemon");
        settings.network = network;
        settings.leftovers = std::make_shared<NetworkTunnelLeftovers>(network, settings.logger);
        daemon = std::make_unique<FerrowinDaemon>(*runtime, std::move(settings));
        daemon->start();
        client = std::make_unique<TunnelManagerClient>(runtime->executor(), (dir.path() / "run" / "ferrowin.sock").string());
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(runtime->executor(), std::move(work));
    }

    std::string saveAndStart() {
        auto catalogNode = makeNode("nl-1", nodeAddress);
        catalogNode.port = node->port();
        catalogNode.certificate = node->certificate().der;
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        protocol.serverAddress = nodeAddress;
        protocol.passwordReference = Bytes{0x11, 0x22, 0x33};
        protocol.providerConfiguration = PropertyList{
            {"certificate", node->certificate().der},
            {"port", std::int64_t{node->port()}},
            {"nodeCatalog", signer.sign(makeCatalog({catalogNode}, Clock::system()->now()))},
            {"catalogKey", signer.publicKey()},
        };
        TunnelProviderManager manager;
        manager.protocolConfiguration = protocol;
        manager.localizedDescription = "Квиллмир";
        manager.isEnabled = true;
        const auto id = run(client->saveToPreferences(manager)).identifier;
        const PropertyList options{{"com.quillmere.direct.bootstrap",
                                    toBytes(R"({"token":"device_)" + std::string(40, 'T') +
                                            R"(","settings":{"kind":"direct-sync"}})")}};
        run(client->startVPNTunnel(id, options));
        return id;
    }

    bool waitForStatus(const std::string& id, TunnelStatus status) {
        return waitUntil([&] { return run(client->fetchStatus(id)) == status; }, std::chrono::seconds(20));
    }

    TempDir dir;
    std::filesystem::path state;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
    std::shared_ptr<RecordingLinkDns> dns = std::make_shared<RecordingLinkDns>();
    CatalogSigner signer;
    std::unique_ptr<FakeNode> node;
    std::unique_ptr<FerrowinDaemon> daemon;
    std::unique_ptr<TunnelManagerClient> client;
};

TEST_F(TunnelInNamespace, ATunnelCarriesTrafficAndGoesAwayCleanly) {
    const auto id = saveAndStart();
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::connected));
    const int device = static_cast<int>(if_nametoindex("qmns0"));
    ASSERT_GT(device, 0);

    auto kernel = readKernelState(table.table, device);
    EXPECT_TRUE(kernel.up);
    EXPECT_EQ(kernel.mtu, 1280);
    EXPECT_EQ(kernel.addresses, (std::set<std::string>{"10.77.0.2/32", "fd77::2/128"}));
    EXPECT_EQ(kernel.rules, (std::multiset<std::string>{"v4 table=7119 priority=7119", "v6 table=7119 priority=7119"}));
    EXPECT_EQ(kernel.tableRoutes, (std::set<std::string>{"203.0.113.0/24 dev", "10.77.0.1/32 dev", "2001:db8::/32 dev",
                                                         "198.51.100.10/32 throw"}));
    EXPECT_EQ(dns->current(device), (LinkDnsSettings{{"10.77.0.1"}, {"example.com", "cats.example.org"}, true, false}));

    // A datagram into a routed network goes through the device and the
    // tunnel to the node, whose answer comes back the same way.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(7777);
    inet_pton(AF_INET, "203.0.113.9", &target.sin_addr);
    const std::string payload = "meow through the tunnel";
    ASSERT_EQ(::sendto(socket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(payload.size()));
    char answer[64] = {};
    const auto received = ::recv(socket, answer, sizeof answer, 0);
    ::close(socket);
    ASSERT_EQ(received, static_cast<ssize_t>(payload.size()));
    EXPECT_EQ(std::string(answer, payload.size()), payload);

    run(client->stopVPNTunnel(id));
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::disconnected));
    // The device goes once its last read is cancelled.
    EXPECT_TRUE(waitUntil([] { return if_nametoindex("qmns0") == 0; }));
    kernel = readKernelState(table.table, 0);
    EXPECT_TRUE(kernel.rules.empty());
    EXPECT_TRUE(kernel.tableRoutes.empty());
    EXPECT_EQ(dns->calls().back().kind, RecordingLinkDns::Call::Kind::revert);
}

TEST_F(TunnelInNamespace, ADaemonKilledMidSessionLeavesNothingAfterTheNextStart) {
    const auto id = saveAndStart();
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::connected));
    ASSERT_FALSE(readKernelState(table.table, 0).rules.empty());

    // Killed: nothing is released; the device goes with its descriptor.
    client.reset();
    daemon.reset();
    ASSERT_TRUE(waitUntil([] { return if_nametoindex("qmns0") == 0; }));
    auto kernel = readKernelState(table.table, 0);
    EXPECT_FALSE(kernel.rules.empty());
    EXPECT_FALSE(kernel.tableRoutes.empty());

    startDaemon();
    kernel = readKernelState(table.table, 0);
    EXPECT_TRUE(kernel.rules.empty());
    EXPECT_TRUE(kernel.tableRoutes.empty());
}

}  // namespace
}  // namespace qm::test
