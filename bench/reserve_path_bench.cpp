// IP packets of 1,280 bytes through a welcomed TunnelTransport to a fake node
// on loopback, echoed back, over both stream paths in the same run: directly
// over pinned TLS, and through the reserve entry (the pinned TLS carried by
// the WebSocket bridge and a fake WSS relay). Each round sends 32,768 packets
// in batches of 32, the next batch when the previous send completed, and ends
// when every echo has arrived; the two paths take turns every iteration.
//
//   build/bench/quillmere_bench --benchmark_filter=ReservePathEcho
//
// Counters (medians over the rounds): packets and megabytes per second each
// way for both paths, and the reserve path's share of the direct figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_reserve_relay.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace {

constexpr std::size_t packetSize = 1280;
constexpr std::size_t batchPackets = 32;
constexpr std::size_t packetsPerRun = 32 * 1024;
const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
const std::string ticket = "bench-ticket-0123456789abcdefghijklmnopqrstuvwxyz";

// Counts arrivals; the counting side takes a lock only when the awaited
// number is reached.
struct Counter {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> target{~std::uint64_t{0}};
    std::mutex mutex;
    std::condition_variable changed;

    void add() {
        const std::uint64_t now = count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (now >= target.load(std::memory_order_relaxed)) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        }
    }
    bool waitFor(std::uint64_t wanted) {
        std::unique_lock lock(mutex);
        target = wanted;
        const bool reached =
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return count.load() >= wanted; });
        target = ~std::uint64_t{0};
        return reached;
    }
};

// One welcomed transport and its packet loop.
struct Path {
    std::shared_ptr<qm::TunnelTransport> transport;
    Counter welcomed, echoed;
    std::vector<qm::Bytes> batch = std::vector<qm::Bytes>(batchPackets, qm::test::FakeNode::ipPacket(packetSize, 0x5a));
    std::atomic<std::size_t> batchesLeft{0};
    std::string failure;

    Path(qm::Runtime& runtime, const qm::TrustAnchors& anchors)
        : transport(qm::TunnelTransport::create(runtime, {}, {}, anchors)) {
        transport->onDiagnostic = [](const std::string&) {};
        transport->onWelcome = [this](const qm::TunnelWelcome&) { welcomed.add(); };
        transport->onPolicy = [](const qm::TunnelPolicyUpdate&) {};
        transport->onSentBytes = [](std::int64_t) {};
        transport->onPacket = [this](qm::Bytes) { echoed.add(); };
        transport->onFailure = [this](const qm::Error& error) { failure = error.text(); };
    }
    void sendNext() {
        if (batchesLeft == 0) return;
        --batchesLeft;
        transport->send(batch, [this](const std::optional<qm::Error>& error) {
            if (!error) sendNext();
        });
    }
    // Seconds for one round, or a negative number when the echoes went missing.
    double round() {
        const auto started = std::chrono::steady_clock::now();
        const std::uint64_t target = echoed.count.load() + packetsPerRun;
        batchesLeft = packetsPerRun / batchPackets;
        sendNext();
        if (!echoed.waitFor(target)) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
};

void ReservePathEcho(benchmark::State& state) {
    qm::test::CertificateOptions authority;
    authority.commonName = "Quillmere Bench CA";
    authority.isCA = true;
    const auto ca = qm::test::makeSelfSigned(authority);
    const auto anchors = qm::TrustAnchors::certificates({ca.der});

    qm::Runtime runtime(2);
    qm::test::FakeNodeOptions nodeOptions;
    nodeOptions.script.recordFrames = false;
    qm::test::FakeNode node(nodeOptions);
    qm::test::FakeReserveRelayOptions relayOptions;
    relayOptions.identity = qm::test::ServerIdentity::under(ca, {"127.0.0.1"});
    relayOptions.ticket = ticket;
    relayOptions.targetAddress = node.address();
    relayOptions.targetPort = node.port();
    qm::test::FakeReserveRelay relay(relayOptions);

    Path direct(runtime, anchors), reserve(runtime, anchors);
    direct.transport->connect(std::nullopt, node.address(), node.port(), node.certificate().der, token, std::nullopt,
                              std::nullopt);
    reserve.transport->connectThroughReserve(relay.url(), ticket, node.address(), node.certificate().der, token);
    if (!direct.welcomed.waitFor(1) || !reserve.welcomed.waitFor(1)) {
        state.SkipWithError("no welcome");
        return;
    }

    std::vector<double> directRates, reserveRates;
    for (auto _ : state) {
        const double directSeconds = direct.round();
        const double reserveSeconds = reserve.round();
        if (directSeconds < 0 || reserveSeconds < 0) {
            state.SkipWithError(("echoes missing: " + direct.failure + reserve.failure).c_str());
            break;
        }
        directRates.push_back(packetsPerRun / directSeconds);
        reserveRates.push_back(packetsPerRun / reserveSeconds);
        state.SetIterationTime(directSeconds + reserveSeconds);
    }
    direct.transport->stop();
    reserve.transport->stop();
    if (directRates.empty()) return;
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double directPps = median(directRates);
    const double reservePps = median(reserveRates);
    const double megabytes = static_cast<double>(packetSize) / 1e6;
    state.counters["direct_tls_pps_each_way"] = directPps;
    state.counters["direct_tls_MBps_each_way"] = directPps * megabytes;
    state.counters["reserve_pps_each_way"] = reservePps;
    state.counters["reserve_MBps_each_way"] = reservePps * megabytes;
    state.counters["ratio_percent"] = 100.0 * reservePps / directPps;
}
BENCHMARK(ReservePathEcho)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
