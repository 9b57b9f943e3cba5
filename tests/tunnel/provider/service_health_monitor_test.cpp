/*
 * Tests the monitor that puts connection counts to use: packets go in through
 * observeServicePacket(), a tick each second reports and samples, and the results land in
 * RecordingDiagnostics under labels taken from FakeProvider. Reports and samples depend on
 * consent, so tests that expect packets to count first start the timer or call
 * refreshServiceConsent(). Time moves only through advance(), which also drains the state queue.
 * The test's own calls therefore fall between ticks, and the fake's plain fields need no lock.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/support/packet_builder.hpp"
#include "tests/support/wait.hpp"
#include "tests/tunnel/provider/recording_diagnostics.hpp"
#include "tunnel/provider/service_health_monitor.hpp"

namespace qm {
namespace {

using test::PacketBuilder;
namespace tcp = test::tcp;
using Metrics = ServiceHealthSource::Metrics;

// The provider as the monitor sees it; the test changes its fields between
// steps, never while virtual time is advancing.
class FakeProvider final : public ServiceHealthSource {
public:
    bool running = true;
    std::int64_t generation = 3;
    bool reserve = false;
    std::string networkClass = "wifi";
    std::string mode = "services";
    std::string node = "node-a";
    std::string policy = "p7";
    bool withTransport = false;
    Metrics transportMetrics = {{"active_transports", 1}, {"pending_packets", 4}};
    // Answers to the transport's metrics requests that the test sends later.
    std::vector<std::function<void(Metrics)>> waitingMetrics;
    int browserRefreshes = 0;

    bool isRunning() const override { return running; }
    std::int64_t currentGeneration() const override { return generation; }
    bool hasReserveURL() const override { return reserve; }
    // Slot 3 is left alone: the provider does not supply the transport label, which reaches the
    // monitor through setServiceTransport().
    void fillServiceContext(ServiceContext& context) const override {
        context[0] = networkClass;
        context[1] = mode;
        context[2] = node;
        context[4] = policy;
    }
    Metrics providerMetrics() const override { return {{"ready", 1}, {"rx_bytes", 1500}}; }
    // False means that there is no transport and the completion will never be called, so the
    // monitor has to go on without its metrics. True promises one later call, which the test makes
    // by hand.
    bool requestTransportMetrics(std::function<void(Metrics)> completion) override {
        if (!withTransport) return false;
        waitingMetrics.push_back(std::move(completion));
        return true;
    }
    // Called on every tick, so the tests also use the count to see how many ticks ran.
    void refreshBrowserStateOnTick() override { ++browserRefreshes; }
};

class ServiceHealthMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{1, time};
    SerialQueue state{runtime, "com.quillmere.test.state"};
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::shared_ptr<test::RecordingDiagnostics> diagnostics = std::make_shared<test::RecordingDiagnostics>();
    // Built from the members above, so it has to be declared after them.
    std::shared_ptr<ServiceHealthMonitor> monitor =
        ServiceHealthMonitor::make(state, runtime.sharedClock(), provider, diagnostics);

    // Ends the tick before the members go. One test stops the monitor itself, so a second stop has
    // to work too.
    void TearDown() override { monitor->stopServiceHealth(); }

    void advance(double seconds) {
        time->advance(seconds);
        test::drainQueue(state);
    }
    void deviceSyn(std::uint16_t port, std::uint32_t sequence = 100) {
        monitor->observeServicePacket(
            PacketBuilder::ipv4("10.8.0.2", "149.154.167.50").tcp(port, 443, tcp::syn, sequence).build(), false);
    }
    // The default 101 acknowledges the default sequence 100 of deviceSyn(), so the two calls on
    // one port make an answered attempt.
    void serverSynAck(std::uint16_t port, std::uint32_t acknowledgment = 101) {
        monitor->observeServicePacket(
            PacketBuilder::ipv4("149.154.167.50", "10.8.0.2").tcp(443, port, tcp::syn | tcp::ack, 9, acknowledgment)
                .build(),
            true);
    }
    // The events recorded, as "kind code count" in code order.
    std::vector<std::string> events() {
        // Takes the records out, so each call shows what is new since the last one. They are
        // sorted by code, and expected lists have to be written in that order whatever order the
        // monitor recorded them in.
        auto records = diagnostics->takeRecords();
        std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.code < b.code; });
        std::vector<std::string> lines;
        for (const auto& r : records) lines.push_back(r.kind + " " + r.code + " " + std::to_string(r.count));
        return lines;
    }
};

TEST_F(ServiceHealthMonitorTest, AnsweredAttemptIsReportedByTheNextTickWithTheServiceContext) {
    monitor->startServiceHealthTimer();
    monitor->setServiceTransport(3, "quic-datagram");
    deviceSyn(50000);
    serverSynAck(50000);
    EXPECT_TRUE(diagnostics->takeRecords().empty());  // the first packet sets the context without a report

    // The first report is due at once, so the first tick sends it without waiting for a minute.
    advance(1);
    auto records = diagnostics->takeRecords();
    ASSERT_EQ(records.size(), 2u);
    std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a.code < b.code; });
    DiagnosticsRecord expected;
    expected.kind = "connect";
    expected.network = "wifi";
    expected.mode = "services";
    expected.node = "node-a";
    // The channel's name "quic-datagram" is shortened to its label.
    expected.transport = "quic";
    expected.code = "telegram_tcp_attempt";
    expected.policy = "p7";
    EXPECT_EQ(records[0], expected);
    expected.kind = "ready";
    expected.code = "telegram_tcp_connected";
    EXPECT_EQ(records[1], expected);
    EXPECT_EQ(provider->browserRefreshes, 1);
}

TEST_F(ServiceHealthMonitorTest, OutcomesOfAMinuteGoOutTogetherAndUnansweredAttemptsTimeOut) {
    monitor->startServiceHealthTimer();
    deviceSyn(50000);
    // The first report goes out at 1 s, which puts the next one at 61 s.
    advance(1);
    EXPECT_EQ(events(), std::vector<std::string>{"connect telegram_tcp_attempt 1"});
    for (int i = 0; i < 3; ++i) deviceSyn(50000);        // retries of the pending attempt
    deviceSyn(50001);
    // The clock is at 60 s now, one short of the next report.
    advance(59);
    EXPECT_TRUE(events().empty());
    advance(1);  // a minute after the first report
    // The one attempt is that of port 50001, as the other was reported at 1 s. The attempts began
    // at 0 and 1 s and are long past 15 s, so both time out, and the retries did not prolong the
    // first.
    EXPECT_EQ(events(), (std::vector<std::string>{"connect telegram_tcp_attempt 1", "reconnect telegram_tcp_syn_retry 3",
                                                 "timeout telegram_tcp_timeout 2"}));
    EXPECT_TRUE(monitor->serviceHealth().pending.empty());
}

TEST_F(ServiceHealthMonitorTest, ContextChangeInterruptsPendingAttemptsUnderTheOldContext) {
    monitor->refreshServiceConsent();
    deviceSyn(50000);
    deviceSyn(50001);
    // Sends off the two attempts, so that the records taken later hold the interruption alone. The
    // attempts themselves stay pending.
    monitor->reportServiceHealth(true);
    diagnostics->takeRecords();
    // The monitor is not told of the change. It compares the labels when a packet comes that
    // counts for something.
    provider->mode = "full";
    // Traffic that counts nothing leaves the context as it is, also a tracked
    // server's data and an answer to no pending attempt.
    monitor->observeServicePacket(PacketBuilder::ipv4("10.8.0.2", "1.1.1.1").udp(1, 53).payload(Bytes(20)).build(),
                                  false);
    monitor->observeServicePacket(
        PacketBuilder::ipv4("10.8.0.2", "149.154.167.50").tcp(50000, 443, tcp::ack, 101, 10).build(), false);
    serverSynAck(40000);
    EXPECT_EQ(monitor->serviceContext()->at(1), "services");
    EXPECT_EQ(monitor->serviceHealth().pending.size(), 2u);

    // A tracked SYN does count. The monitor first closes the two pending attempts under the old
    // labels and reports them at once, without a tick, and only then takes the new labels and
    // counts this attempt.
    deviceSyn(50002);
    const auto records = diagnostics->takeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "stop");
    EXPECT_EQ(records[0].code, "telegram_tcp_interrupted");
    EXPECT_EQ(records[0].count, 2);
    EXPECT_EQ(records[0].mode, "services");
    EXPECT_EQ(monitor->serviceContext()->at(1), "full");
    EXPECT_EQ(monitor->serviceHealth().pending.size(), 1u);  // the new attempt, under the new context
    // The new attempt was not mixed into the interruption's report; it goes out separately, under
    // "full".
    monitor->reportServiceHealth(true);
    const auto next = diagnostics->takeRecords();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].code, "telegram_tcp_attempt");
    EXPECT_EQ(next[0].mode, "full");
}

TEST_F(ServiceHealthMonitorTest, TransportLabelFollowsTheConfirmedChannelOfTheCurrentGeneration) {
    struct Case {
        const char* name;
        bool running;
        std::int64_t generation;
        bool reserve;
        const char* transport;
        const char* label;
    };
    // The fake's generation is 3, so a report for 2 is a late one from an earlier run and must not
    // change the label. With a reserve URL the label is "wss" whatever name the channel gives.
    const std::vector<Case> cases = {
        {"QUIC", true, 3, false, "quic-datagram", "quic"},
        {"TLS", true, 3, false, "tls-stream", "tls"},
        {"reserve names itself anything", true, 3, true, "quic-datagram", "wss"},
        {"an older generation", true, 2, false, "quic-datagram", "tls"},
        {"not running", false, 3, false, "quic-datagram", "tls"},
    };
    for (const auto& c : cases) {
        // Puts a known label in place first, so that a call which is ignored shows as "tls" left
        // standing. It relies on the provider running without a reserve, which the end of the loop
        // restores.
        monitor->setServiceTransport(3, "tls-stream");
        provider->running = c.running;
        provider->reserve = c.reserve;
        monitor->setServiceTransport(c.generation, c.transport);
        EXPECT_EQ(monitor->serviceTransport(), c.label) << c.name;
        provider->running = true;
        provider->reserve = false;
    }
    monitor->clearServiceTransport();
    EXPECT_EQ(monitor->serviceTransport(), "");
}

TEST_F(ServiceHealthMonitorTest, WithoutConsentNothingIsTrackedReportedOrSampled) {
    // Switched off before the timer starts, so that consent is never seen as given.
    diagnostics->consent = false;
    monitor->startServiceHealthTimer();
    deviceSyn(50000);
    // More than a minute, so that both a report and a sample would have come due.
    advance(61);
    EXPECT_TRUE(monitor->serviceHealth().pending.empty());
    EXPECT_TRUE(monitor->serviceHealth().counts.empty());
    EXPECT_FALSE(monitor->serviceContext());
    EXPECT_TRUE(diagnostics->takeRecords().empty());
    EXPECT_TRUE(diagnostics->takeSamples().empty());
    EXPECT_EQ(provider->browserRefreshes, 61);  // the tick itself goes on
}

TEST_F(ServiceHealthMonitorTest, RevokedConsentDropsTheStateWithinASecondWithoutAWord) {
    monitor->startServiceHealthTimer();
    deviceSyn(50000);
    diagnostics->consent = false;
    // The tick looks up consent again, which is how the monitor learns that it was withdrawn.
    advance(1);
    EXPECT_TRUE(monitor->serviceHealth().pending.empty());
    EXPECT_FALSE(monitor->serviceContext());
    diagnostics->consent = true;
    // Consent is back and a full minute passes, yet nothing comes: the old attempt was thrown
    // away, not kept for later, and was not reported as interrupted either.
    advance(60);
    EXPECT_TRUE(diagnostics->takeRecords().empty());
}

TEST_F(ServiceHealthMonitorTest, StopFlushesCancelsAndEmpties) {
    monitor->startServiceHealthTimer();
    for (std::uint16_t port = 1; port <= 3; ++port) deviceSyn(port);
    // No tick has run yet, so the stop itself has to turn the three pending attempts into
    // interruptions and send everything out. The order matters: emptying first would lose the
    // counts.
    monitor->stopServiceHealth();
    EXPECT_EQ(events(), (std::vector<std::string>{"connect telegram_tcp_attempt 3", "stop telegram_tcp_interrupted 3"}));
    EXPECT_FALSE(monitor->timerRunning());
    EXPECT_FALSE(monitor->serviceContext());
    EXPECT_FALSE(monitor->serviceHealth().nextReport);
    // Five more seconds without a browser refresh show that the tick is cancelled and not just
    // idle.
    advance(5);
    EXPECT_EQ(provider->browserRefreshes, 0);
}

TEST_F(ServiceHealthMonitorTest, InterruptionCountsPendingAttemptsOnlyWhenThereAreSome) {
    monitor->refreshServiceConsent();
    deviceSyn(1);
    serverSynAck(1);
    monitor->reportServiceHealth(true);
    EXPECT_EQ(events(), (std::vector<std::string>{"connect telegram_tcp_attempt 1", "ready telegram_tcp_connected 1"}));
    // The one attempt was answered, so nothing is pending and no interruption with a count of zero
    // may appear.
    monitor->interruptPending();
    monitor->reportServiceHealth(true);
    EXPECT_TRUE(diagnostics->takeRecords().empty());
}

// Samples are asked for at 0, 5, 10, 69 and 70 s, and those of 0, 10 and 70 go out. An urgent one
// passes 10 s after the last sample but not after 5; an ordinary one passes after 60 s but not
// after 59.
TEST_F(ServiceHealthMonitorTest, StatusSamplesArePacedAndCarryBothSetsOfMetrics) {
    monitor->refreshServiceConsent();
    monitor->setServiceTransport(3, "tls-stream");
    monitor->sampleStatus(true);  // the first always goes
    advance(5);
    monitor->sampleStatus(true);
    advance(5);
    monitor->sampleStatus(true);
    advance(59);
    monitor->sampleStatus(false);
    advance(1);
    monitor->sampleStatus(false);
    const auto samples = diagnostics->takeSamples();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].reason, "tunnel");
    EXPECT_EQ(samples[0].network, "wifi");
    EXPECT_EQ(samples[0].mode, "services");
    EXPECT_EQ(samples[0].node, "node-a");
    EXPECT_EQ(samples[0].transport, "tls");
    EXPECT_TRUE(samples[0].urgent);
    EXPECT_EQ(samples[0].metrics, (Metrics{{"ready", 1}, {"rx_bytes", 1500}}));
    EXPECT_FALSE(samples[2].urgent);

    // With a transport the sample waits for its answer and merges both sets,
    // labelled as things were when it was started.
    provider->withTransport = true;
    // A minute after the sample at 70 s, so pacing does not hold this one back.
    advance(60);
    monitor->sampleStatus(false);
    // Changed between request and answer: the labels must be fixed when the sample starts, or the
    // metrics would be filed under the wrong node.
    provider->node = "node-b";
    ASSERT_EQ(provider->waitingMetrics.size(), 1u);
    EXPECT_TRUE(diagnostics->takeSamples().empty());
    provider->waitingMetrics[0](provider->transportMetrics);
    const auto merged = diagnostics->takeSamples();
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].node, "node-a");
    EXPECT_EQ(merged[0].metrics, (Metrics{{"active_transports", 1}, {"pending_packets", 4}, {"ready", 1},
                                          {"rx_bytes", 1500}}));
}

// 120 ticks refresh the browser state 120 times but sample just twice, so the pacing also holds
// when the tick does the asking.
TEST_F(ServiceHealthMonitorTest, TickSamplesOnceAMinute) {
    monitor->startServiceHealthTimer();
    advance(120);
    EXPECT_EQ(diagnostics->takeSamples().size(), 2u);
    EXPECT_EQ(provider->browserRefreshes, 120);
}

// Two ticks running side by side would make six refreshes in three seconds.
TEST_F(ServiceHealthMonitorTest, RestartingTheTimerKeepsOneTick) {
    monitor->startServiceHealthTimer();
    monitor->startServiceHealthTimer();
    advance(3);
    EXPECT_EQ(provider->browserRefreshes, 3);
}

}  // namespace
}  // namespace qm
