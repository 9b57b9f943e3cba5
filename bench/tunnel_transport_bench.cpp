// IP packets through a welcomed TunnelTransport to a fake node on loopback,
// echoed back; and, as the ceiling, the same frames over a bare TLS 1.3
// stream (Asio and OpenSSL, no transport) to the same node. Each round sends
// 32,768 packets in batches of 32, the next batch when the previous send
// completed (as the provider's packet loop does), and ends when every echo
// has arrived.
//
//   build/bench/quillmere_bench --benchmark_filter=TunnelTransportEcho
//
// Counters (medians over the rounds): packets and megabytes per second each
// way for both paths, and the transport's share of the bare figure. On a
// loaded machine the rates swing with the scheduler; the CPU time the whole
// process spends per echoed packet (the node's share is the same on both
// paths) is steadier, so it is reported for both paths too.

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/peers/fake_node.hpp"
#include "tunnel/transport/tunnel_frame.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t batchPackets = 32;
constexpr std::size_t packetsPerRun = 32 * 1024;
const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

qm::test::FakeNodeOptions echoNode() {
    qm::test::FakeNodeOptions options;
    options.script.recordFrames = false;
    return options;
}

std::vector<qm::Bytes> batchOf(std::size_t packetSize) {
    return std::vector<qm::Bytes>(batchPackets, qm::test::FakeNode::ipPacket(packetSize, 0x5a));
}

// Counts what arrives and lets the benchmark wait for a number; the
// counting side takes no lock until the awaited number is reached.
struct Arrivals {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> target{~std::uint64_t{0}};
    std::mutex mutex;
    std::condition_variable changed;

    void add(std::uint64_t n) {
        const std::uint64_t now = count.fetch_add(n, std::memory_order_relaxed) + n;
        if (now >= target.load(std::memory_order_relaxed)) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        }
    }
    std::uint64_t value() const { return count.load(); }
    bool waitFor(std::uint64_t wanted) {
        std::unique_lock lock(mutex);
        target = wanted;
        const bool reached =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return count.load() >= wanted; });
        target = ~std::uint64_t{0};
        return reached;
    }
};

// --- Through TunnelTransport ---------------------------------------------

struct TransportLoop {
    std::shared_ptr<qm::TunnelTransport> transport;
    std::vector<qm::Bytes> batch;
    std::atomic<std::size_t> batchesLeft{0};

    void sendNext() {
        if (batchesLeft == 0) return;
        --batchesLeft;
        transport->send(batch, [this](const std::optional<qm::Error>& error) {
            if (!error) sendNext();
        });
    }
};

// --- Bare TLS 1.3 (the ceiling) ------------------------------------------

struct BareClient {
    asio::io_context io;
    ssl::context context{ssl::context::tls_client};
    std::unique_ptr<ssl::stream<tcp::socket>> stream;
    std::thread thread;
    Arrivals echoed;
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(65536);
    qm::Bytes pending;
    std::size_t pendingOffset = 0;
    bool welcomeSeen = false;
    qm::Bytes batchBytes;
    std::size_t batchesLeft = 0;

    BareClient(const qm::test::FakeNode& node) {
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
        qm::attachTrust(context.native_handle(), qm::TrustPolicy::pinnedAnchor(node.address(), node.certificate().der));
        stream = std::make_unique<ssl::stream<tcp::socket>>(io, context);
        const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(stream->native_handle(), alpn, sizeof alpn);
        stream->lowest_layer().connect({asio::ip::make_address(node.address()), node.port()});
        stream->lowest_layer().set_option(tcp::no_delay(true));
        stream->handshake(ssl::stream_base::client);
        const std::string request = "POST /v1/tunnel HTTP/1.1\r\nHost: " + node.address() +
                                    "\r\nAuthorization: Bearer " + token +
                                    "\r\nConnection: Upgrade\r\nUpgrade: ostavpn/1\r\nContent-Length: 0\r\n\r\n";
        asio::write(*stream, asio::buffer(request));
        asio::streambuf answer;
        const std::size_t headerEnd = asio::read_until(*stream, answer, "\r\n\r\n");
        const auto* data = static_cast<const std::uint8_t*>(answer.data().data());
        pending.assign(data + headerEnd, data + answer.size());
        read();
        thread = std::thread([this] { io.run(); });
    }
    ~BareClient() {
        io.stop();
        thread.join();
    }

    // Counts whole frames, the welcome first.
    void consume(const std::uint8_t* data, std::size_t size) {
        if (pendingOffset == pending.size()) {
            pending.clear();
            pendingOffset = 0;
        }
        pending.insert(pending.end(), data, data + size);
        std::uint64_t frames = 0;
        while (pending.size() - pendingOffset >= 4) {
            const std::uint32_t length = qm::TunnelFrame::readLength(pending.data() + pendingOffset);
            if (pending.size() - pendingOffset < 4 + length) break;
            pendingOffset += 4 + length;
            if (!welcomeSeen) {
                welcomeSeen = true;
                continue;
            }
            ++frames;
        }
        if (pendingOffset > 0 && pendingOffset < pending.size()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(pendingOffset));
            pendingOffset = 0;
        }
        if (frames > 0) echoed.add(frames);
    }

    void read() {
        stream->async_read_some(asio::buffer(readBuffer), [this](const boost::system::error_code& ec, std::size_t n) {
            if (n > 0) consume(readBuffer.data(), n);
            if (!ec) read();
        });
    }

    void writeNext() {
        if (batchesLeft == 0) return;
        --batchesLeft;
        asio::async_write(*stream, asio::buffer(batchBytes), [this](const boost::system::error_code& ec, std::size_t) {
            if (!ec) writeNext();
        });
    }
};

// CPU time of the whole process, in seconds.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both paths in the same run, taking turns every iteration so that the load of
// the machine falls on both alike; the ratio compares their median rates.
void TunnelTransportEcho(benchmark::State& state) {
    const auto packetSize = static_cast<std::size_t>(state.range(0));
    qm::Runtime runtime(2);
    qm::test::FakeNode node(echoNode());

    Arrivals welcomed, echoed;
    TransportLoop loop;
    loop.transport = qm::TunnelTransport::create(runtime);
    loop.transport->onDiagnostic = [](const std::string&) {};
    loop.transport->onWelcome = [&](const qm::TunnelWelcome&) { welcomed.add(1); };
    loop.transport->onPolicy = [](const qm::TunnelPolicyUpdate&) {};
    loop.transport->onSentBytes = [](std::int64_t) {};
    loop.transport->onPacket = [&](qm::Bytes) { echoed.add(1); };
    loop.transport->onFailure = [&](const qm::Error& error) { state.SkipWithError(error.text().c_str()); };
    loop.transport->connect(std::nullopt, node.address(), node.port(), node.certificate().der, token, std::nullopt,
                            std::nullopt);
    if (!welcomed.waitFor(1)) {
        state.SkipWithError("no welcome");
        return;
    }
    loop.batch = batchOf(packetSize);

    BareClient bare(node);
    for (const auto& packet : batchOf(packetSize)) qm::TunnelFrame::append(bare.batchBytes, packet);

    using Clock = std::chrono::steady_clock;
    std::vector<double> transportRates, bareRates, transportCpu, bareCpu;
    for (auto _ : state) {
        double cpuStarted = processCpuSeconds();
        auto started = Clock::now();
        std::uint64_t target = echoed.value() + packetsPerRun;
        loop.batchesLeft = packetsPerRun / batchPackets;
        loop.sendNext();
        if (!echoed.waitFor(target)) {
            state.SkipWithError("echoes missing (transport)");
            break;
        }
        const double transportSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        transportCpu.push_back((processCpuSeconds() - cpuStarted) / packetsPerRun);

        cpuStarted = processCpuSeconds();
        started = Clock::now();
        target = bare.echoed.value() + packetsPerRun;
        asio::post(bare.io, [&bare] {
            bare.batchesLeft = packetsPerRun / batchPackets;
            bare.writeNext();
        });
        if (!bare.echoed.waitFor(target)) {
            state.SkipWithError("echoes missing (bare TLS)");
            break;
        }
        const double bareSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        bareCpu.push_back((processCpuSeconds() - cpuStarted) / packetsPerRun);
        transportRates.push_back(packetsPerRun / transportSeconds);
        bareRates.push_back(packetsPerRun / bareSeconds);
        state.SetIterationTime(transportSeconds + bareSeconds);
    }
    loop.transport->stop();
    if (transportRates.empty()) return;
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double transportPps = median(transportRates);
    const double barePps = median(bareRates);
    const double megabytes = static_cast<double>(packetSize) / 1e6;
    // Each way: the packets go out and come back echoed, so both directions
    // carry the same rate.
    state.counters["transport_pps_each_way"] = transportPps;
    state.counters["transport_MBps_each_way"] = transportPps * megabytes;
    state.counters["bare_tls_pps_each_way"] = barePps;
    state.counters["bare_tls_MBps_each_way"] = barePps * megabytes;
    state.counters["ratio_percent"] = 100.0 * transportPps / barePps;
    state.counters["transport_cpu_ns_per_packet"] = median(transportCpu) * 1e9;
    state.counters["bare_tls_cpu_ns_per_packet"] = median(bareCpu) * 1e9;
}
BENCHMARK(TunnelTransportEcho)->Arg(1280)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace
