// The app's steady cost while a tunnel runs: the connection model's state
// exchange (once a second) and a connection snapshot asked once a second, as
// the connection panel does, against the real daemon and packet tunnel
// provider connected to a fake node on loopback, for 60 s of real time.
//
// The daemon, the provider and the fake node run in a child process, so that
// the CPU time read from /proc/self/stat is the app's alone (its Qt thread,
// its runtime thread and the daemon client); the child's is reported beside it.
//
//   build/bench/quillmere_app_bench
//
// Counters: app_cpu_percent (of one core), app_cpu_ms_per_s, daemon_cpu_percent,
// snapshots (answered), exchanges_running (1 when the exchange loop was still
// running at the end, that is no exchange failed).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "bench/app/bench_application.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/netconfig/fake_tunnel_network.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_shared_store.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"
#include "tunnel/provider/node_probe_starter.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"

namespace {

using namespace qm;
using tunnelhost::TunnelStatus;

constexpr const char* nodeAddress = "203.0.113.10";
constexpr double measuredSeconds = 60;

// utime + stime of a process, in seconds.
double cpuSeconds(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string line;
    std::getline(in, line);
    // The command name may hold blanks: fields are counted after its ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The child: the daemon with the real provider, a fake network layer and a
// fake node on loopback; it starts the tunnel as the app would, writes one
// byte to `ready` once the tunnel is connected and runs until `stop` closes.
[[noreturn]] void runTunnelSide(const std::filesystem::path& root, int ready, int stop) {
    const auto state = root / "tunnel" / "state";
    std::filesystem::create_directories(state);
    std::filesystem::permissions(state, std::filesystem::perms::owner_all);
    test::FakeNodeOptions nodeOptions;
    test::CertificateOptions certificate;
    certificate.ipAddresses = {nodeAddress};
    nodeOptions.certificate = test::makeSelfSigned(certificate);
    nodeOptions.script.recordFrames = false;
    test::FakeNode node(nodeOptions);
    Runtime runtime(2);
    test::CatalogSigner signer;
    auto network = std::make_shared<FakeTunnelNetwork>();

    PacketTunnelProvider::Environment environment;
    environment.runtime = &runtime;
    environment.defaultsFile = state / "defaults.json";
    environment.keychainDirectory = state / "keychain";
    environment.tunnelRuntime = std::make_shared<FerrowinRuntime>();
    environment.sharedStore = test::tunnelStore(environment.tunnelRuntime);
    environment.diagnostics =
        test::diagnosticsFor(runtime, state / "connection-diagnostics-v1.json",
                             test::identityUnder(root / "tunnel", ProcessRole::tunnel), environment.tunnelRuntime);
    environment.report = environment.diagnostics->report();
    environment.privileged = true;
    environment.makeTransport = TunnelTransportLink::factory(runtime, [&](const SerialQueue& queue, TlsStreamParameters p) {
        if (p.host == nodeAddress) p.host = node.address();
        return TlsStream::create(queue, std::move(p));
    });
    environment.startProbe = tlsNodeProbes(runtime);
    FerrowinDaemon::Settings settings;
    settings.stateDirectory = state;
    settings.socketPath = root / "run" / "ferrowin.sock";
    settings.factory = PacketTunnelProvider::factory(std::move(environment));
    settings.network = network;
    auto daemon = std::make_unique<FerrowinDaemon>(runtime, std::move(settings));
    daemon->start();

    TunnelManagerClient client(runtime.executor(), (root / "run" / "ferrowin.sock").string());
    auto catalogNode = test::makeNode("nl-1", nodeAddress);
    catalogNode.port = node.port();
    catalogNode.certificate = node.certificate().der;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    protocol.serverAddress = nodeAddress;
    protocol.passwordReference = Bytes{0x11, 0x22, 0x33};
    protocol.providerConfiguration = PropertyList{
        {"certificate", node.certificate().der},
        {"port", std::int64_t{node.port()}},
        {"nodeCatalog", signer.sign(test::makeCatalog({catalogNode}, Clock::system()->now()))},
        {"catalogKey", signer.publicKey()},
    };
    TunnelProviderManager manager;
    manager.protocolConfiguration = protocol;
    manager.localizedDescription = "Квиллмир";
    manager.isEnabled = true;
    const auto id = test::runCoroutine(runtime.executor(), client.saveToPreferences(manager)).identifier;
    const PropertyList options{{"com.quillmere.direct.bootstrap",
                                toBytes(R"({"token":")" + std::string(43, 't') + R"(","settings":{"kind":"direct-sync"}})")}};
    test::runCoroutine(runtime.executor(), client.startVPNTunnel(id, options));
    // The fake network layer applies every setting at once.
    const bool connected = test::waitUntil([&] {
        for (const auto& device : network->devices()) {
            device->applier->completeImmediately();
            while (device->applier->completeNext()) {
            }
        }
        return test::runCoroutine(runtime.executor(), client.fetchStatus(id)) == TunnelStatus::connected;
    });
    const char signal = connected ? 'y' : 'n';
    [[maybe_unused]] auto written = ::write(ready, &signal, 1);
    char ignored = 0;
    [[maybe_unused]] auto read = ::read(stop, &ignored, 1);
    std::_Exit(0);
}

void VPNModelConnectedSteadyCost(benchmark::State& state) {
    test::TempDir dir;
    int readyPipe[2];
    int stopPipe[2];
    if (::pipe(readyPipe) != 0 || ::pipe(stopPipe) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(readyPipe[0]);
        ::close(stopPipe[1]);
        runTunnelSide(dir.path(), readyPipe[1], stopPipe[0]);
    }
    ::close(readyPipe[1]);
    ::close(stopPipe[0]);
    char ready = 0;
    if (::read(readyPipe[0], &ready, 1) != 1 || ready != 'y') {
        ::close(stopPipe[1]);
        ::waitpid(child, nullptr, 0);
        state.SkipWithError("the tunnel did not connect");
        return;
    }

    QCoreApplication& application = bench::application();
    CoreServices::Options options;
    options.identity = test::identityUnder(dir.path() / "app");
    options.identity.places.daemonSocket = dir.path() / "run" / "ferrowin.sock";
    options.threads = 1;
    auto services = std::make_unique<CoreServices>(std::move(options));
    DefaultsStore defaults = services->defaults();
    defaults.setString(vpnDataConsentKey, vpnDataConsentVersion);
    QtExecutionContext mainActor;
    VPNModel::Connections connections;
    connections.tunnels =
        std::make_shared<TunnelManagerClient>(services->runtime().executor(), (dir.path() / "run" / "ferrowin.sock").string());
    connections.notifier = std::make_shared<RecordingUserNotifier>();
    connections.requests = services->requests();
    auto model = std::make_unique<VPNModel>(*services, mainActor.get_executor(), connections);

    int snapshots = 0;
    bool loaded = false;
    QObject::connect(model.get(), &VPNModel::savedStateLoaded, [&] { loaded = true; });
    model->startLoadSavedState();
    QTimer panel;
    panel.setInterval(1000);
    QObject::connect(&panel, &QTimer::timeout, [&] {
        boost::asio::co_spawn(mainActor.get_executor(),
                              [](VPNModel& m, int& count) -> boost::asio::awaitable<void> {
                                  auto snapshot = co_await m.connectionSnapshot();
                                  if (snapshot) ++count;
                              }(*model, snapshots),
                              boost::asio::detached);
    });
    panel.start();

    // A short warm-up (the client connects, the first exchanges run), then
    // the measured minute.
    double appBefore = 0;
    double daemonBefore = 0;
    const std::string daemonStat = "/proc/" + std::to_string(child) + "/stat";
    for (auto _ : state) {
        QTimer::singleShot(2000, [&] {
            appBefore = cpuSeconds("/proc/self/stat");
            daemonBefore = cpuSeconds(daemonStat);
            snapshots = 0;
        });
        QTimer::singleShot(static_cast<int>((2 + measuredSeconds) * 1000), &application, &QCoreApplication::quit);
        application.exec();
    }
    const double appCpu = cpuSeconds("/proc/self/stat") - appBefore;
    const double daemonCpu = cpuSeconds(daemonStat) - daemonBefore;
    state.counters["app_cpu_percent"] = 100.0 * appCpu / measuredSeconds;
    state.counters["app_cpu_ms_per_s"] = 1000.0 * appCpu / measuredSeconds;
    state.counters["daemon_cpu_percent"] = 100.0 * daemonCpu / measuredSeconds;
    state.counters["snapshots"] = snapshots;
    state.counters["exchanges_running"] = loaded && model->connected() && model->directSyncTask() ? 1 : 0;

    panel.stop();
    model.reset();
    connections = {};
    ::close(stopPipe[1]);
    ::waitpid(child, nullptr, 0);
    services.reset();
}
BENCHMARK(VPNModelConnectedSteadyCost)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
