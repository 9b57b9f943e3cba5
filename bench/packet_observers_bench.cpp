// Costs of the diagnostics observers on the tunnel's packet path: the service
// connection tracker on a packet it ignores early (not TCP), on TCP to an
// untracked address and on a tracked SYN with 256 attempts pending; the DNS
// failure reader on a packet that is not DNS and on a failing answer; and a
// fixed mix of packets through both observers as the provider calls them,
// with the diagnostics consent off and on.
//
//   build/bench/quillmere_bench --benchmark_filter=PacketObservers
//
// Times swing on a shared machine; instructions do not. For instructions per
// packet run the mix under callgrind, counting only the mix function:
//
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/mix.out
//     --toggle-collect='qm::PacketObserversMix::run*'
//     build/bench/quillmere_bench --benchmark_filter='PacketObserversMixRun/consent:1'
//     --benchmark_min_time=0.01
//   (one command line)
//   callgrind_annotate /tmp/mix.out | head   # total Ir / (mix runs x 1,024 packets)

#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/support/packet_builder.hpp"
#include "tunnel/provider/diagnostics_recorder.hpp"
#include "tunnel/provider/dns_failure_observer.hpp"
#include "tunnel/provider/service_connection_health.hpp"
#include "tunnel/provider/service_health_monitor.hpp"

namespace qm {

// A recorder that keeps nothing, so that only the observers are measured.
class DiscardingRecorder final : public DiagnosticsRecorder {
public:
    bool consent = true;
    std::int64_t records = 0;
    bool consentEnabled() const override { return consent; }
    void record(const DiagnosticsRecord&) override { ++records; }
    void sampleResources(const std::string&, const std::string&, const std::string&, const std::string&,
                         const std::string&, const Metrics&, bool) override {}
};

class BenchProvider final : public ServiceHealthSource {
public:
    bool isRunning() const override { return true; }
    std::int64_t currentGeneration() const override { return 1; }
    bool hasReserveURL() const override { return false; }
    void fillServiceContext(ServiceContext& context) const override {
        context[0] = "ethernet";
        context[1] = "services";
        context[2] = "node-fra-3";
        context[4] = "policy-17";
    }
    Metrics providerMetrics() const override { return {}; }
    bool requestTransportMetrics(std::function<void(Metrics)>) override { return false; }
    void refreshBrowserStateOnTick() override {}
};

namespace {

using test::PacketBuilder;

const Bytes udpPacket = PacketBuilder::ipv4("10.8.0.2", "93.184.216.34").udp(40000, 443).payload(Bytes(1200)).build();
const Bytes untrackedTCP =
    PacketBuilder::ipv4("10.8.0.2", "93.184.216.34").tcp(40000, 443, test::tcp::ack, 1, 2).payload(Bytes(1200)).build();
const Bytes trackedSyn = PacketBuilder::ipv4("10.8.0.2", "149.154.167.50").tcp(1, 443, test::tcp::syn, 7).build();
const Bytes failingAnswer = PacketBuilder::ipv4("10.8.0.1", "10.8.0.2")
                                .udp(53, 40000)
                                .payload(test::DnsMessage{"api.cats.example.org", 3}.build())
                                .build();
const std::vector<std::string> ruleDomains = {"example.com", "example.net", "example.org", "tg.dev"};

void PacketObserversHealthNotTCP(benchmark::State& state) {
    ServiceConnectionHealth health;
    for (auto _ : state) {
        health.observe(udpPacket, false, 100);
        benchmark::DoNotOptimize(health);
    }
}
BENCHMARK(PacketObserversHealthNotTCP);

void PacketObserversHealthUntrackedTCP(benchmark::State& state) {
    ServiceConnectionHealth health;
    for (auto _ : state) {
        health.observe(untrackedTCP, false, 100);
        benchmark::DoNotOptimize(health);
    }
}
BENCHMARK(PacketObserversHealthUntrackedTCP);

// The SYN repeats a pending attempt's sequence (a retry), with 256 pending.
void PacketObserversHealthTrackedSyn256Pending(benchmark::State& state) {
    ServiceConnectionHealth health;
    for (std::uint16_t port = 1; port <= ServiceConnectionHealth::maximumPending; ++port) {
        health.observe(PacketBuilder::ipv4("10.8.0.2", "149.154.167.50").tcp(port, 443, test::tcp::syn, 7).build(),
                       false, 100);
    }
    for (auto _ : state) {
        health.observe(trackedSyn, false, 100);
        benchmark::DoNotOptimize(health);
    }
    state.counters["pending"] = static_cast<double>(health.pending.size());
}
BENCHMARK(PacketObserversHealthTrackedSyn256Pending);

void PacketObserversDnsNotDNS(benchmark::State& state) {
    DnsFailureObserver observer(std::make_shared<DiscardingRecorder>());
    for (auto _ : state) observer.recordDNSFailure(untrackedTCP, ruleDomains, "ethernet");
}
BENCHMARK(PacketObserversDnsNotDNS);

void PacketObserversDnsFailingAnswer(benchmark::State& state) {
    auto recorder = std::make_shared<DiscardingRecorder>();
    DnsFailureObserver observer(recorder);
    for (auto _ : state) observer.recordDNSFailure(failingAnswer, ruleDomains, "ethernet");
    state.counters["events"] = static_cast<double>(recorder->records);
}
BENCHMARK(PacketObserversDnsFailingAnswer);

}  // namespace

// A fixed mix of 1,024 packets, half each way, through the observers as the
// provider's packet loop calls them: every device packet to the health
// monitor; every node packet to the health monitor and then, behind the
// consent gate, the DNS reader.
// Mostly bulk TCP and UDP, with some DNS answers (one in four failing), some
// traffic of tracked servers and, far more often than real traffic has them,
// connections to tracked servers that open and are answered (1 pair in 16).
class PacketObserversMix {
public:
    static constexpr int packets = 1024;

    explicit PacketObserversMix(bool consent) {
        recorder_->consent = consent;
        monitor_->refreshServiceConsent();
        for (int i = 0; i < packets / 2; ++i) {
            const auto port = static_cast<std::uint16_t>(30000 + i);
            Bytes out, in;
            switch (i % 16) {
                case 0:  // a tracked connection opens and is answered
                    out = PacketBuilder::ipv4("10.8.0.2", "149.154.167.50").tcp(port, 443, test::tcp::syn, 7 * i).build();
                    in = PacketBuilder::ipv4("149.154.167.50", "10.8.0.2")
                             .tcp(443, port, test::tcp::syn | test::tcp::ack, 9, 7 * i + 1)
                             .build();
                    break;
                case 1:  // a DNS question and its answer
                case 2:
                    out = PacketBuilder::ipv4("10.8.0.2", "10.8.0.1").udp(port, 53).payload(Bytes(40)).build();
                    in = PacketBuilder::ipv4("10.8.0.1", "10.8.0.2")
                             .udp(53, port)
                             .payload(test::DnsMessage{"api.cats.example.org", static_cast<std::uint8_t>(i % 32 == 1 ? 3 : 0)}
                                          .build())
                             .build();
                    break;
                case 3:  // the tracked connection's data
                case 4:
                    out = PacketBuilder::ipv4("10.8.0.2", "149.154.167.50").tcp(port, 443, test::tcp::ack, 1, 2).build();
                    in = PacketBuilder::ipv4("149.154.167.50", "10.8.0.2")
                             .tcp(443, port, test::tcp::ack, 2, 1)
                             .payload(Bytes(1200))
                             .build();
                    break;
                case 5:
                case 6:
                case 7:  // QUIC-like UDP
                    out = PacketBuilder::ipv4("10.8.0.2", "93.184.216.34").udp(port, 443).payload(Bytes(1200)).build();
                    in = PacketBuilder::ipv4("93.184.216.34", "10.8.0.2").udp(443, port).payload(Bytes(1200)).build();
                    break;
                default:  // bulk TCP, some of it over IPv6
                    if (i % 4 == 0) {
                        out = PacketBuilder::ipv6("fd00::2", "2606:2800:220:1::1").tcp(port, 443, test::tcp::ack, 1, 2).build();
                        in = PacketBuilder::ipv6("2606:2800:220:1::1", "fd00::2")
                                 .tcp(443, port, test::tcp::ack, 2, 1)
                                 .payload(Bytes(1200))
                                 .build();
                    } else {
                        out = PacketBuilder::ipv4("10.8.0.2", "93.184.216.34").tcp(port, 443, test::tcp::ack, 1, 2).build();
                        in = PacketBuilder::ipv4("93.184.216.34", "10.8.0.2")
                                 .tcp(443, port, test::tcp::ack, 2, 1)
                                 .payload(Bytes(1200))
                                 .build();
                    }
            }
            outbound_.push_back(std::move(out));
            inbound_.push_back(std::move(in));
        }
    }

    // One pass over the mix.
    __attribute__((noinline)) void run() {
        for (const auto& packet : outbound_) monitor_->observeServicePacket(packet, false);
        for (const auto& packet : inbound_) {
            monitor_->observeServicePacket(packet, true);
            if (monitor_->serviceConsent()) dns_.recordDNSFailure(packet, ruleDomains, "ethernet");
        }
    }

    std::int64_t records() const { return recorder_->records; }

private:
    std::shared_ptr<VirtualTime> time_ = std::make_shared<VirtualTime>();
    Runtime runtime_{1, time_};
    std::shared_ptr<BenchProvider> provider_ = std::make_shared<BenchProvider>();
    std::shared_ptr<DiscardingRecorder> recorder_ = std::make_shared<DiscardingRecorder>();
    std::shared_ptr<ServiceHealthMonitor> monitor_ = ServiceHealthMonitor::make(
        SerialQueue(runtime_, "bench.state"), runtime_.sharedClock(), provider_, recorder_);
    DnsFailureObserver dns_{recorder_};
    std::vector<Bytes> outbound_;
    std::vector<Bytes> inbound_;
};

namespace {

void PacketObserversMixRun(benchmark::State& state) {
    PacketObserversMix mix(state.range(0) != 0);
    for (auto _ : state) mix.run();
    state.SetItemsProcessed(state.iterations() * PacketObserversMix::packets);
    state.counters["time_per_packet"] = benchmark::Counter(
        static_cast<double>(state.iterations() * PacketObserversMix::packets),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(PacketObserversMixRun)->ArgName("consent")->Arg(0)->Arg(1);

}  // namespace
}  // namespace qm
