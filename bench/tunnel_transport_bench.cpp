// IP packets through a welcomed TunnelTransport to a fake node on loopback,
// echoed back; and, as the ceiling, the same frames over a bare TLS 1.3
// stream (Asio and OpenSSL, no transport) to the same node. Each round sends
// 32,768 packets in batches of 32, the next batch when the previous send
// completed (as the provider's packet loop does), and ends when every echo
// has arrived. Both sides gather every batch from the packet into one buffer
// of frames and write it in one send: the transport takes it as a
// TunnelPacketBatch (sendBatch), the bare stream as the bytes to write. The
// transport hands the echoes over a delivery at a time (onPackets).
//
// The same run also echoes packets through a transport welcomed over QUIC
// (datagrams to a fake QUIC node), whose batches go the same way (sendBatch:
// fragments cut from the batch's buffer). The QUIC loop keeps at most four
// batches unsent (counted by onSentBytes) rather than waiting for each send's
// completion; a round ends when every echo arrived, or when echoes stop
// coming (datagrams may be lost).
//
//   build/bench/quillmere_bench --benchmark_filter=TunnelTransportEcho
//
// Counters (medians over the rounds): packets and megabytes per second each
// way for the three paths, the TLS transport's share of the bare figure and
// QUIC's share of the TLS transport's. On a loaded machine the rates swing
// with the scheduler; the CPU time the whole process spends per echoed packet
// is steadier, so it is reported for every path too.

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
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "tunnel/transport/tunnel_frame.hpp"
#include "tunnel/transport/tunnel_packet_batch.hpp"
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
    bool waitFor(std::uint64_t wanted) { return waitForWithin(wanted, std::chrono::seconds(30)); }
    bool waitForWithin(std::uint64_t wanted, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        target = wanted;
        const bool reached = changed.wait_for(lock, limit, [&] { return count.load() >= wanted; });
        target = ~std::uint64_t{0};
        return reached;
    }
};

// --- Through TunnelTransport ---------------------------------------------

struct TransportLoop {
    std::shared_ptr<qm::TunnelTransport> transport;
    qm::Bytes packet;
    std::atomic<std::size_t> batchesLeft{0};

    // Gathers each batch into one buffer, as a packet loop reading the
    // device into it would, and sends it.
    void sendNext() {
        if (batchesLeft == 0) return;
        --batchesLeft;
        qm::TunnelPacketBatch batch;
        batch.reserve(batchPackets, batchPackets * packet.size());
        for (std::size_t i = 0; i < batchPackets; ++i) batch.add(packet);
        transport->sendBatch(std::move(batch), [this](const std::optional<qm::Error>& error) {
            if (!error) sendNext();
        });
    }
};

// --- Through TunnelTransport over QUIC ---------------------------------------

// Sends a batch whenever fewer than `window` batches are unsent; runs on the
// transport's queue (from onSentBytes and from the start).
struct QuicLoop {
    static constexpr std::int64_t window = 4;
    std::shared_ptr<qm::TunnelTransport> transport;
    qm::TunnelPacketBatch batch;  // copied per send, as a device read fills one
    std::int64_t batchBytes = 0;
    std::int64_t unsentBytes = 0;
    std::size_t batchesLeft = 0;

    void fill() {
        while (batchesLeft > 0 && unsentBytes + batchBytes <= window * batchBytes) {
            --batchesLeft;
            unsentBytes += batchBytes;
            transport->sendBatch(batch, [](const std::optional<qm::Error>&) {});
        }
    }
    void sent(std::int64_t bytes) {
        unsentBytes = std::max<std::int64_t>(0, unsentBytes - bytes);
        fill();
    }
};

// Waits for `wanted` arrivals, or until none came for a while; the number seen.
std::uint64_t waitOrStall(Arrivals& arrivals, std::uint64_t wanted) {
    std::uint64_t last = arrivals.value();
    for (int idle = 0; idle < 10;) {
        if (arrivals.waitForWithin(wanted, std::chrono::milliseconds(50))) return arrivals.value();
        const std::uint64_t now = arrivals.value();
        idle = now == last ? idle + 1 : 0;
        last = now;
    }
    return last;
}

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
    qm::Bytes packet;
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

    // Gathers each batch into its buffer, framed, as the transport's loop
    // gathers its own (the buffer is kept: the previous write has completed).
    void writeNext() {
        if (batchesLeft == 0) return;
        --batchesLeft;
        batchBytes.clear();
        for (std::size_t i = 0; i < batchPackets; ++i) qm::TunnelFrame::append(batchBytes, packet);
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
    loop.transport->onPackets = [&](qm::TunnelTransport::PacketViews packets) { echoed.add(packets.size()); };
    loop.transport->onFailure = [&](const qm::Error& error) { state.SkipWithError(error.text().c_str()); };
    loop.transport->connect(std::nullopt, node.address(), node.port(), node.certificate().der, token, std::nullopt,
                            std::nullopt);
    if (!welcomed.waitFor(1)) {
        state.SkipWithError("no welcome");
        return;
    }
    loop.packet = qm::test::FakeNode::ipPacket(packetSize, 0x5a);

    BareClient bare(node);
    bare.packet = loop.packet;

    // QUIC: a fake QUIC node that echoes without recording.
    qm::test::FakeQuicNodeOptions quicOptions;
    quicOptions.script.record = false;
    qm::test::FakeQuicNode quicNode(quicOptions);
    Arrivals quicWelcomed, quicEchoed;
    QuicLoop quic;
    quic.transport = qm::TunnelTransport::create(runtime);
    quic.transport->onDiagnostic = [](const std::string&) {};
    quic.transport->onWelcome = [&](const qm::TunnelWelcome&) { quicWelcomed.add(1); };
    quic.transport->onPolicy = [](const qm::TunnelPolicyUpdate&) {};
    quic.transport->onSentBytes = [&](std::int64_t bytes) { quic.sent(bytes); };
    quic.transport->onPackets = [&](qm::TunnelTransport::PacketViews packets) { quicEchoed.add(packets.size()); };
    quic.transport->onFailure = [&](const qm::Error& error) { state.SkipWithError(error.text().c_str()); };
    quic.transport->connect(quicNode.port(), quicNode.address(), node.port(), quicNode.certificate().der, token,
                            std::nullopt, std::nullopt);
    if (!quicWelcomed.waitFor(1)) {
        state.SkipWithError("no welcome over QUIC");
        return;
    }
    for (const auto& packet : batchOf(packetSize)) quic.batch.add(packet);
    quic.batchBytes = static_cast<std::int64_t>(packetSize * batchPackets);

    using Clock = std::chrono::steady_clock;
    std::vector<double> transportRates, bareRates, transportCpu, bareCpu, quicRates, quicDelivered, quicCpu;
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

        cpuStarted = processCpuSeconds();
        started = Clock::now();
        const std::uint64_t quicStart = quicEchoed.value();
        quic.transport->queue().post([&quic] {
            quic.batchesLeft = packetsPerRun / batchPackets;
            quic.unsentBytes = 0;
            quic.fill();
        });
        const std::uint64_t arrived = waitOrStall(quicEchoed, quicStart + packetsPerRun) - quicStart;
        const double quicSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        quicCpu.push_back((processCpuSeconds() - cpuStarted) / static_cast<double>(std::max<std::uint64_t>(arrived, 1)));
        // Let stragglers land before the next round counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        transportRates.push_back(packetsPerRun / transportSeconds);
        bareRates.push_back(packetsPerRun / bareSeconds);
        quicRates.push_back(static_cast<double>(arrived) / quicSeconds);
        quicDelivered.push_back(100.0 * static_cast<double>(arrived) / packetsPerRun);
        state.SetIterationTime(transportSeconds + bareSeconds + quicSeconds);
    }
    loop.transport->stop();
    quic.transport->stop();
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
    const double quicPps = median(quicRates);
    state.counters["quic_pps_each_way"] = quicPps;
    state.counters["quic_MBps_each_way"] = quicPps * megabytes;
    state.counters["quic_delivered_percent"] = median(quicDelivered);
    state.counters["quic_cpu_ns_per_packet"] = median(quicCpu) * 1e9;
    state.counters["quic_to_tls_transport_percent"] = 100.0 * quicPps / transportPps;
}
BENCHMARK(TunnelTransportEcho)->Arg(1280)->Arg(200)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
