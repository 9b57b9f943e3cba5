// The whole tunnel in a network namespace of its own (as root): the daemon
// runs the provider against a fake node on a documentation address; the
// device, its addresses, the policy rules and the table are read back from
// the kernel; a datagram into a routed network crosses the tunnel to the
// node and its answer comes back through the device; a stop releases
// everything, and what a killed daemon left is removed by the next one.
// The device's own network is made of veth links in the namespace, so the
// daemon's path monitor follows real link, address and route changes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/core/json_codec.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/net/network_path.hpp"
#include "platform/netconfig/linux_tunnel_network.hpp"
#include "platform/netconfig/recording_link_dns.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/netlink_read_back.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"
#include "tests/tunnel/provider/recording_diagnostics.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/daemon/network_tunnel_leftovers.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm::test {
namespace {

using tunnelhost::TunnelStatus;

constexpr const char* nodeAddress = "198.51.100.10";
// The name the node goes by where a test says so (resolved through the
// test's own /etc/hosts).
constexpr const char* nodeName = "node.quillmere.test";
constexpr PolicyTable table{7119, 7119};

// The signatures the daemon's path monitor read, in order.
class PathReads {
public:
    void add(std::string signature) {
        std::lock_guard guard(lock_);
        signatures_.push_back(std::move(signature));
    }
    std::vector<std::string> all() const {
        std::lock_guard guard(lock_);
        return signatures_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> signatures_;
};

// Status changes the app's client heard, in order.
class StatusLog {
public:
    void add(TunnelStatus status) {
        std::lock_guard guard(lock_);
        statuses_.push_back(status);
    }
    std::vector<TunnelStatus> all() const {
        std::lock_guard guard(lock_);
        return statuses_;
    }

private:
    mutable std::mutex lock_;
    std::vector<TunnelStatus> statuses_;
};

class TunnelInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NETWORK_NAMESPACE();
        // While the process has one thread.
        if (nameTheNode) {
            hostsWhyNot = useHostsFile(std::string(nodeAddress) + " " + nodeName + "\n", dir.path().string());
        }
        addLoopbackAddress(nodeAddress, 32);
        state = dir.path() / "state";
        std::filesystem::create_directories(state);
        std::filesystem::permissions(state, std::filesystem::perms::owner_all);
        runtime = std::make_unique<Runtime>(2);
        diagnostics = diagnosticsFor(*runtime, state / "connection-diagnostics-v1.json",
                                     identityUnder(dir.path(), ProcessRole::tunnel), tunnelRuntime);
        FakeNodeOptions options;
        options.address = nodeAddress;
        options.script.answerEchoes = true;
        CertificateOptions certificate;
        certificate.commonName = "fake node";
        certificate.dnsNames = {nodeName};
        certificate.ipAddresses = {nodeAddress};
        options.certificate = makeSelfSigned(certificate);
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
    }

    void startDaemon() {
        PacketTunnelProvider::Environment environment;
        environment.runtime = runtime.get();
        environment.logger = Logger(logs, "com.tarnel.ostavpn", "tunnel");
        environment.defaultsFile = state / "defaults.json";
        environment.sharedStore = tunnelStore(tunnelRuntime);
        environment.tunnelRuntime = tunnelRuntime;
        environment.keychainDirectory = state / "keychain";
        environment.diagnostics = diagnostics;
        environment.report = diagnostics->report();
        environment.privileged = true;
        environment.recorder = events;
        environment.makeTransport = TunnelTransportLink::factory(*runtime);
        environment.startProbe = tlsNodeProbes(*runtime);
        // The kernel's paths through the real monitor; the kinds of the
        // namespace's interfaces come from a folder laid out like
        // /sys/class/net, which shows the host's interfaces, not these.
        environment.makePathMonitor = [reads = pathReads, root = sysfs()](SerialQueue queue) {
            NetworkPathMonitor::Options options;
            options.read = [reads, root] {
                auto path = readNetworkPath(
                    [&root](const std::string& name) { return classifyInterfaceFromSysfs(name, root); });
                reads->add(path.signature());
                return path;
            };
            return NetworkPathMonitor::make(std::move(queue), std::move(options));
        };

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
        client->onStatusChange(runtime->executor(),
                               [log = statuses](const std::string&, TunnelStatus status) { log->add(status); });
    }

    // The device's network: a wired interface carries the default route, a
    // Wi-Fi one stands by.
    void makeDeviceNetwork() {
        describeInterface("qmeth0", false);
        describeInterface("qmwifi0", true);
        addVethPair("qmeth0", "qmeth0gw");
        addAddress("qmeth0", "192.0.2.2", 26);
        addVethPair("qmwifi0", "qmwifi0gw");
        addAddress("qmwifi0", "192.0.2.66", 26);
        replaceDefaultRoute("qmeth0", "192.0.2.1");
        ASSERT_TRUE(waitUntil([] { return interfaceRunning("qmeth0") && interfaceRunning("qmwifi0"); }));
    }

    std::filesystem::path sysfs() const { return dir.path() / "sys-class-net"; }
    // Describes the namespace's interface `name` as Ethernet or Wi-Fi.
    void describeInterface(const std::string& name, bool wifi) const {
        const auto folder = sysfs() / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "type") << "1\n";
        if (wifi) std::filesystem::create_directories(folder / "wireless");
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(runtime->executor(), std::move(work));
    }

    std::string saveAndStart(const TunnelProviderProtocol& protocol) {
        TunnelProviderManager manager;
        manager.protocolConfiguration = protocol;
        manager.localizedDescription = "Квиллмир";
        manager.isEnabled = true;
        const auto id = run(client->saveToPreferences(manager)).identifier;
        const PropertyList options{{"com.quillmere.direct.bootstrap",
                                    toBytes(R"({"token":"device_)" + std::string(36, 'T') +
                                            R"(","settings":{"kind":"direct-sync"}})")}};
        run(client->startVPNTunnel(id, options));
        return id;
    }

    // With a QUIC port the node is reached over QUIC first.
    std::string saveAndStart(std::optional<std::uint16_t> quicPort = std::nullopt) {
        auto catalogNode = makeNode("nl-1", nodeAddress);
        catalogNode.port = node->port();
        catalogNode.quicPort = quicPort;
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
        return saveAndStart(protocol);
    }

    bool waitForStatus(const std::string& id, TunnelStatus status) {
        return waitUntil([&] { return run(client->fetchStatus(id)) == status; }, std::chrono::seconds(20));
    }

    // The provider's snapshot, asked through the daemon; the answer is made
    // on the provider's state queue after what was queued there before.
    ConnectionSnapshot snapshot(const std::string& id) {
        const auto reply = run(client->sendProviderMessage(id, toBytes(std::string(connectionSnapshotMessage))));
        if (!reply) throw std::runtime_error("no snapshot");
        return json::decodeBytes<ConnectionSnapshot>(*reply);
    }

    // kind, network and code of the path and stop events recorded so far.
    std::vector<std::vector<std::string>> pathEvents() {
        std::vector<std::vector<std::string>> lines;
        for (const auto& r : events->records()) {
            if (r.kind == "network_change" || r.kind == "network_lost" || r.kind.starts_with("migration_") ||
                r.kind == "stop" || r.code == "recovery_confirmed") {
                lines.push_back({r.kind, r.network, r.code});
            }
        }
        return lines;
    }

    // Sends a datagram into a routed network, so through the tunnel to the
    // node; returns the socket (closed by the caller), -1 when it failed.
    static int sendThroughTunnel(const std::string& payload) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return -1;
        timeval limit{10, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(7777);
        inet_pton(AF_INET, "203.0.113.9", &target.sin_addr);
        ::sendto(socket, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        return socket;
    }

    // A datagram through the tunnel to the node, whose answer comes back the
    // same way; returns the answer.
    static std::string echoThroughTunnel(const std::string& payload) {
        const int socket = sendThroughTunnel(payload);
        if (socket < 0) return {};
        char answer[256] = {};
        const auto received = ::recv(socket, answer, sizeof answer, 0);
        ::close(socket);
        return received > 0 ? std::string(answer, static_cast<std::size_t>(received)) : std::string();
    }

    // Set by a test's fixture before SetUp: the node's name resolves to its
    // address in this process (hostsWhyNot says why not, when it cannot).
    bool nameTheNode = false;
    std::string hostsWhyNot;
    TempDir dir;
    std::filesystem::path state;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    // The tunnel's runtime state, as the daemon's services set holds it.
    std::shared_ptr<FerrowinRuntime> tunnelRuntime = std::make_shared<FerrowinRuntime>();
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
    std::shared_ptr<RecordingLinkDns> dns = std::make_shared<RecordingLinkDns>();
    std::shared_ptr<RecordingDiagnostics> events = std::make_shared<RecordingDiagnostics>();
    std::shared_ptr<PathReads> pathReads = std::make_shared<PathReads>();
    std::shared_ptr<StatusLog> statuses = std::make_shared<StatusLog>();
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
    EXPECT_EQ(echoThroughTunnel("meow through the tunnel"), "meow through the tunnel");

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

// The device's network changes under a running tunnel, for real: the
// monitor reads the kernel's routes after each change.
TEST_F(TunnelInNamespace, TheTunnelFollowsTheDevicesNetwork) {
    ASSERT_NO_FATAL_FAILURE(makeDeviceNetwork());
    const auto id = saveAndStart();
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::connected));
    const auto connected = snapshot(id);
    EXPECT_TRUE(connected.ready);
    ASSERT_FALSE(pathReads->all().empty());
    EXPECT_EQ(pathReads->all().front(), "satisfied-ethernet");
    EXPECT_TRUE(pathEvents().empty());  // the first path only sets the signature

    // Another address on the same wired interface: the same network.
    const auto readsBefore = pathReads->all().size();
    addAddress("qmeth0", "192.0.2.3", 26);
    ASSERT_TRUE(waitUntil([&] { return pathReads->all().size() > readsBefore; }));
    EXPECT_EQ(pathReads->all().back(), "satisfied-ethernet");
    const auto unchanged = snapshot(id);
    EXPECT_EQ(unchanged.session, connected.session);
    EXPECT_TRUE(unchanged.ready);
    EXPECT_TRUE(pathEvents().empty());
    EXPECT_EQ(node->connectionsAccepted(), 1u);

    // The default route moves to Wi-Fi in one change: a new network. A TLS
    // channel cannot confirm its path, so the tunnel reconnects, reasserting
    // meanwhile, and carries traffic over the new channel.
    const auto statusesBefore = statuses->all().size();
    replaceDefaultRoute("qmwifi0", "192.0.2.65");
    ASSERT_TRUE(waitUntil([&] { return node->connectionsAccepted() == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto now = snapshot(id);
        return now.ready && now.session != connected.session;
    }));
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::connected));
    const auto changes = statuses->all();
    EXPECT_EQ(std::vector<TunnelStatus>(changes.begin() + static_cast<std::ptrdiff_t>(statusesBefore), changes.end()),
              (std::vector<TunnelStatus>{TunnelStatus::reasserting, TunnelStatus::connected}));
    EXPECT_EQ(pathEvents(), (std::vector<std::vector<std::string>>{
                                {"network_change", "wifi", "ethernet_to_wifi"},
                                {"migration_failed", "wifi", "path_recovery_failed"},
                                {"ready", "wifi", "recovery_confirmed"}}));
    EXPECT_EQ(echoThroughTunnel("meow over wifi"), "meow over wifi");

    // The default route goes: the network is lost, and the tunnel waits for
    // the next one without a new attempt.
    const auto reconnected = snapshot(id);
    removeDefaultRoute();
    ASSERT_TRUE(waitUntil([&] { return pathEvents().size() == 4; }));
    EXPECT_EQ(pathEvents().back(), (std::vector<std::string>{"network_lost", "other", "wifi_to_other"}));
    EXPECT_EQ(snapshot(id).session, reconnected.session);
    EXPECT_EQ(node->connectionsAccepted(), 2u);
    EXPECT_EQ(run(client->fetchStatus(id)), TunnelStatus::connected);

    // The wired network comes back: the awaited satisfied path, so a new
    // channel again.
    replaceDefaultRoute("qmeth0", "192.0.2.1");
    ASSERT_TRUE(waitUntil([&] { return node->connectionsAccepted() == 3; }));
    ASSERT_TRUE(waitUntil([&] { return pathEvents().size() == 7; }));
    auto all = pathEvents();
    EXPECT_EQ(std::vector<std::vector<std::string>>(all.begin() + 4, all.end()),
              (std::vector<std::vector<std::string>>{{"network_change", "ethernet", "other_to_ethernet"},
                                                     {"migration_failed", "ethernet", "path_recovery_failed"},
                                                     {"ready", "ethernet", "recovery_confirmed"}}));
    EXPECT_EQ(echoThroughTunnel("meow back on the wire"), "meow back on the wire");

    // The app's stop: its event carries the network as last seen.
    run(client->stopVPNTunnel(id));
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::disconnected));
    all = pathEvents();
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[7], (std::vector<std::string>{"stop", "ethernet", "reason_1"}));
    EXPECT_TRUE(logs->contains("Tunnel stopped reason=1"));
    for (const auto& r : events->records()) {
        if (r.kind == "network_change" || r.kind == "network_lost") {
            EXPECT_EQ(r.duration, 0) << r.kind;
        }
    }
}

// Over QUIC the node confirms the path after the same change, and the
// channel goes on as it was.
TEST_F(TunnelInNamespace, OverQuicTheNodeConfirmsTheNewPath) {
    ASSERT_NO_FATAL_FAILURE(makeDeviceNetwork());
    FakeQuicNodeOptions options;
    options.address = nodeAddress;
    options.port = node->port();
    options.certificate = node->certificate();
    FakeQuicNode quicNode(options);

    const auto id = saveAndStart(quicNode.port());
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::connected));
    auto session = quicNode.nextSession();
    const auto connected = snapshot(id);
    EXPECT_EQ(node->connectionsAccepted(), 0u);  // no TLS fallback

    const auto statusesBefore = statuses->all().size();
    replaceDefaultRoute("qmwifi0", "192.0.2.65");
    ASSERT_TRUE(waitUntil([&] { return pathEvents().size() == 2; }));
    EXPECT_EQ(pathEvents(), (std::vector<std::vector<std::string>>{{"network_change", "wifi", "ethernet_to_wifi"},
                                                                   {"migration_ok", "wifi", ""}}));
    EXPECT_TRUE(logs->contains("QUIC path confirmed after network change"));
    // Reasserting while the node was asked, then connected again.
    ASSERT_TRUE(waitUntil([&] { return statuses->all().size() >= statusesBefore + 2; }));
    const auto changes = statuses->all();
    EXPECT_EQ(std::vector<TunnelStatus>(changes.begin() + static_cast<std::ptrdiff_t>(statusesBefore), changes.end()),
              (std::vector<TunnelStatus>{TunnelStatus::reasserting, TunnelStatus::connected}));
    const auto after = snapshot(id);
    EXPECT_EQ(after.session, connected.session);
    EXPECT_TRUE(after.ready);

    // Packets still leave over the same QUIC session.
    const std::string payload = "meow after the move";
    const int socket = sendThroughTunnel(payload);
    ASSERT_GE(socket, 0);
    bool arrived = false;
    for (int i = 0; i < 16 && !arrived; ++i) {
        const auto packet = session->nextPacket();
        arrived = std::search(packet.begin(), packet.end(), payload.begin(), payload.end()) != packet.end();
    }
    ::close(socket);
    EXPECT_TRUE(arrived);
    EXPECT_THROW(quicNode.nextSession(std::chrono::milliseconds(1)), std::runtime_error);  // no new session

    run(client->stopVPNTunnel(id));
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::disconnected));
}

// The node goes by a host name, which cannot be a route: in a full tunnel
// the address the channel actually reached is what stays outside it.
class TunnelToANamedNode : public TunnelInNamespace {
protected:
    TunnelToANamedNode() { nameTheNode = true; }
};

TEST_F(TunnelToANamedNode, AFullTunnelKeepsTheAddressItsChannelReachedOutside) {
    if (!hostsWhyNot.empty()) GTEST_SKIP() << "needs a hosts file of the test's own: " << hostsWhyNot;
    auto welcome = FakeNode::welcome();
    welcome["fullTunnelUntil"] = iso8601::formatWholeSeconds(Clock::system()->now() + 3600);
    auto script = FakeNodeScript::welcoming();
    script.answerEchoes = true;
    script.afterAnswer = {FakeNode::frame(welcome.dump())};
    node->setScript(script);

    // A configuration without a catalog: its one node is the server address,
    // here the name.
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    protocol.serverAddress = nodeName;
    protocol.passwordReference = Bytes{0x11, 0x22, 0x33};
    protocol.providerConfiguration = PropertyList{
        {"certificate", node->certificate().der},
        {"port", std::int64_t{node->port()}},
        {"fullTunnelExpected", true},
    };
    const auto id = saveAndStart(protocol);
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::connected));
    const int device = static_cast<int>(if_nametoindex("qmns0"));
    ASSERT_GT(device, 0);

    // Everything goes into the tunnel but the local ranges and the node's
    // address, which the name resolved to.
    const auto kernel = readKernelState(table.table, device);
    EXPECT_TRUE(kernel.tableRoutes.contains("0.0.0.0/0 dev")) << ::testing::PrintToString(kernel.tableRoutes);
    EXPECT_TRUE(kernel.tableRoutes.contains(std::string(nodeAddress) + "/32 throw"))
        << ::testing::PrintToString(kernel.tableRoutes);
    EXPECT_EQ(echoThroughTunnel("meow by name"), "meow by name");

    run(client->stopVPNTunnel(id));
    ASSERT_TRUE(waitForStatus(id, TunnelStatus::disconnected));
}

}  // namespace
}  // namespace qm::test
