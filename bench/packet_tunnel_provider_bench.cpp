// The provider's start as the daemon runs it, to the node's welcome: the
// start option's token stored, the configuration read, the signed catalog of
// eight nodes verified, the node chosen and its pinned TLS channel opened to
// a fake node on loopback, which sees the channel check's ping. And the two
// steps every start and every attempt repeat: the catalog choice and the
// node choice.
//
//   build/bench/quillmere_bench --benchmark_filter=Provider
//
// Counters: the median and the 99th percentile of one start, in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "platform/core/process_identity.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/test_shared_store.hpp"
#include "tests/support/fake_provider_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/tunnel_transport_link.hpp"

namespace {

using namespace qm;

std::vector<VPNNode> eightNodes(const test::FakeNode& node) {
    std::vector<VPNNode> nodes;
    for (int i = 0; i < 8; ++i) {
        auto entry = test::makeNode("nl-" + std::to_string(i), "203.0.113." + std::to_string(10 + i));
        entry.port = node.port();
        entry.certificate = node.certificate().der;
        nodes.push_back(entry);
    }
    // Only the first stays active: one attempt, to the fake node.
    for (std::size_t i = 1; i < nodes.size(); ++i) nodes[i].state = "draining";
    return nodes;
}

test::FakeNodeOptions nodeOptions() {
    test::FakeNodeOptions options;
    test::CertificateOptions certificate;
    certificate.ipAddresses = {"203.0.113.10"};
    options.certificate = test::makeSelfSigned(certificate);
    return options;
}

void ProviderStartToWelcome(benchmark::State& state) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "state");
    // With the default replace option this leaves the directory to its owner alone, dropping
    // whatever group and other bits the umask had let through.
    std::filesystem::permissions(dir.path() / "state", std::filesystem::perms::owner_all);
    test::FakeNode node(nodeOptions());
    Runtime runtime(2);
    test::CatalogSigner signer;

    PacketTunnelProvider::Environment environment;
    // A plain pointer: the runtime has to outlive the environment and every provider made from it,
    // which the order of the locals here ensures.
    environment.runtime = &runtime;
    environment.defaultsFile = dir.path() / "state" / "defaults.json";
    environment.keychainDirectory = dir.path() / "state" / "keychain";
    // Made before the store and the diagnostics because both are built on this same object.
    environment.tunnelRuntime = std::make_shared<FerrowinRuntime>();
    environment.sharedStore = test::tunnelStore(environment.tunnelRuntime);
    environment.diagnostics =
        test::diagnosticsFor(runtime, dir.path() / "state" / "diagnostics.json",
                             test::identityUnder(dir.path(), ProcessRole::tunnel), environment.tunnelRuntime);
    environment.report = environment.diagnostics->report();
    environment.privileged = true;
    // The probe pass (eight candidates) hears an answer at once; the probes
    // have a benchmark of their own.
    environment.startProbe = [](const VPNNode&, double, std::function<void(std::optional<double>)> completion) {
        // Completes before the function returns, so there is nothing left to cancel and an empty
        // Cancelable will do. Every candidate gets the same 0.01, so latency does not tell them
        // apart.
        completion(0.01);
        return Cancelable();
    };
    environment.makeTransport = TunnelTransportLink::factory(runtime, [&](const SerialQueue& queue, TlsStreamParameters p) {
        // Only the host is replaced. The port needs no change, since the catalog entries already
        // carry the fake node's.
        p.host = node.address();
        return TlsStream::create(queue, std::move(p));
    });

    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    protocol.serverAddress = "203.0.113.10";
    protocol.passwordReference = Bytes{1, 2, 3};
    protocol.providerConfiguration = PropertyList{
        {"certificate", node.certificate().der},
        {"nodeCatalog", signer.sign(test::makeCatalog(eightNodes(node), Clock::system()->now()))},
        {"catalogKey", signer.publicKey()},
    };
    const PropertyList options{
        {"com.quillmere.direct.bootstrap",
         toBytes(R"({"token":")" + std::string(43, 't') + R"(","settings":{"kind":"direct-sync"}})")}};

    std::vector<double> millis;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // Each iteration gets a new provider and host but shares the environment, so whatever one
        // start leaves in the state directory is there for the next.
        auto provider = PacketTunnelProvider::create(std::make_shared<test::FakeProviderHost>(protocol, 0), environment);
        // The start's completion is ignored; the measured end is the ping seen from the node's
        // side.
        provider->startTunnel(options, [](std::optional<Error>) {});
        auto session = node.nextSession();
        session->waitForPing();
        // Taken before the stop, so the counters leave out the teardown. The benchmark's own time
        // per iteration includes it.
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        std::promise<void> stopped;
        // The callback refers to a promise on this stack frame, so the wait below must finish
        // before the iteration ends.
        auto done = stopped.get_future();
        provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [&] { stopped.set_value(); });
        done.wait();
        // Waits for the old connection to close so that it cannot overlap the next iteration's
        // start.
        session->waitClientClosed();
    }
    std::sort(millis.begin(), millis.end());
    // With 50 samples this is index 25, the 26th smallest.
    state.counters["p50_ms"] = millis[millis.size() / 2];
    // 50 * 99 / 100 is 49 in whole numbers, the last index, so with 50 iterations this counter is
    // the slowest start.
    state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}
// Real time, because the work runs on the runtime's threads while this one mostly waits.
BENCHMARK(ProviderStartToWelcome)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void ProviderCatalogChoice(benchmark::State& state) {
    test::CatalogSigner signer;
    std::vector<VPNNode> nodes;
    for (int i = 0; i < 8; ++i) {
        nodes.push_back(test::makeNode("nl-" + std::to_string(i), "203.0.113." + std::to_string(10 + i)));
    }
    const auto now = Clock::system()->now();
    const auto configured = signer.sign(test::makeCatalog(nodes, now));
    auto newer = test::makeCatalog(nodes, now);
    // Set before signing, so that the signature is made over the changed version. Both catalogs
    // are signed outside the loop, which leaves only the choice to be timed.
    newer.version = 2;
    const auto stored = signer.sign(newer);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            PacketTunnelProvider::chooseCatalog(configured, signer.publicKey(), stored, false, now));
    }
}
BENCHMARK(ProviderCatalogChoice)->Unit(benchmark::kMicrosecond);

void ProviderNodeChoice(benchmark::State& state) {
    std::vector<VPNNode> nodes;
    NodeSelector selector;
    const auto now = Clock::system()->now();
    std::map<std::string, double> latencies;
    std::set<std::string> probed;
    for (int i = 0; i < 8; ++i) {
        nodes.push_back(test::makeNode("nl-" + std::to_string(i), "203.0.113.1"));
        probed.insert(nodes.back().id);
        // Gives nl-0, nl-2, nl-4 and nl-6 the latencies 0.08, 0.06, 0.04 and 0.02. The odd ones
        // are listed as probed but have none.
        if (i % 2 == 0) latencies[nodes.back().id] = 0.01 * (8 - i);
        // Marks nl-0, nl-3 and nl-6, so the node with the lowest latency, nl-6, also has a recent
        // failure.
        if (i % 3 == 0) selector.recordFailure(nodes.back().id, now - 100, false);
    }
    selector.recordProbePass(latencies, probed);
    const std::vector<std::string> order{"nl-7", "nl-3", "nl-1"};
    // The preferred order names only nodes without a latency, and nl-3 among them has a failure as
    // well, so the choice has mixed records to weigh.
    for (auto _ : state) benchmark::DoNotOptimize(selector.nextNode(nodes, std::string("nl-5"), now, order));
}
BENCHMARK(ProviderNodeChoice);

}  // namespace
