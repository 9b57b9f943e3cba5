// The settings pump in virtual time with the fake applier: one apply at a
// time, the generation filter, the device-address check, route leases, the
// "Keeping existing routes" shortcut (also after a full tunnel's deadline
// passed) and the release with its 5-second guard.

#include <gtest/gtest.h>

#include <future>

#include "platform/core/date.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/log/logger.hpp"
#include "platform/netconfig/fake_settings_applier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/provider/tunnel_settings_pump.hpp"

namespace qm {
namespace {

// Drives the pump through three doubles that the fixture shares: an owner that records callbacks,
// an applier that holds each apply open until the test finishes it, and a clock that moves only
// when told to. A test enqueues a welcome, looks at what reached the applier, completes that
// apply, then reads the owner's confirmations, interruptions and events. Between enqueue and
// complete a test can change the owner's generation or running flag, which is how late results are
// produced. Each helper drains the state queue before it returns, so the checks need no waiting of
// their own.
struct Confirmation {
    TunnelWelcome welcome;
    // Empty for a welcome enqueued without a revision; the pump hands it through to the
    // confirmation as given.
    std::optional<std::uint64_t> revision;
    std::int64_t generation;
};

struct Event {
    std::string kind, code, node;
    // Seconds of virtual time, so tests can compare it with exact sums of their advances.
    double duration;
};

// The public fields work in both directions: tests write running, generation and endpoints to
// steer the pump's next decision, and read the recorded vectors afterwards. Nothing here locks, so
// touch them only once the queue is drained.
class RecordingOwner final : public TunnelSettingsOwner {
public:
    bool settingsRunning() const override { return running; }
    std::int64_t settingsGeneration() const override { return generation; }
    std::string settingsRemoteAddress() const override { return "198.51.100.10"; }
    std::string settingsNetworkClass() const override { return "ethernet"; }
    std::string settingsNodeId() const override { return "node-1"; }
    std::set<std::string> settingsKnownEndpoints() const override { return endpoints; }
    void confirmSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                         std::int64_t generation) override {
        confirmations.push_back({welcome, revision, generation});
    }
    void handleInterruption(const Error& error, std::int64_t generation) override {
        interruptions.emplace_back(error, generation);
    }
    void sampleStatus(bool urgent) override {
        if (urgent) ++urgentSamples;
    }
    void recordSettingsEvent(const std::string& kind, const std::string& code, const std::string& node,
                             double duration) override {
        events.push_back({kind, code, node, duration});
    }
    std::vector<std::string> codes() const {
        std::vector<std::string> result;
        for (const auto& event : events) result.push_back(event.code);
        return result;
    }

    bool running = true;
    std::int64_t generation = 1;
    std::set<std::string> endpoints{"198.51.100.10"};
    std::vector<Confirmation> confirmations;
    std::vector<std::pair<Error, std::int64_t>> interruptions;
    int urgentSamples = 0;
    std::vector<Event> events;
};

// The device addresses are the same on each call, so two results differ only in their routes and
// the pump's address check lets them through.
TunnelWelcome welcome(std::vector<TunnelRoute> routes = {{"203.0.113.0", 24}}) {
    TunnelWelcome welcome;
    welcome.version = 1;
    welcome.ipv4 = "10.77.0.2";
    welcome.ipv6 = "fd00:77::2";
    welcome.mtu = 1280;
    welcome.routes = std::move(routes);
    welcome.policyVersion = "p1";
    return welcome;
}

class SettingsPumpTest : public ::testing::Test {
protected:
    SettingsPumpTest() {
        // Built in the constructor body, when the members it needs exist. The lambda holds its own
        // reference to the applier, independent of the fixture's member.
        pump_ = std::make_shared<TunnelSettingsPump>(
            queue_, time_, Logger(log_, "com.quillmere.ferrowin", "tunnel"),
            [applier = applier_](std::optional<TunnelNetworkSettings> settings,
                                 NetworkSettingsApplier::Completion completion) {
                applier->apply(std::move(settings), std::move(completion));
            },
            owner_);
    }

    // Runs `work` on the state queue and waits for it and what it posted.
    void onQueue(std::function<void()> work) {
        queue_.post(std::move(work));
        test::drainQueue(queue_, 3);
    }
    void enqueue(TunnelWelcome welcome, std::optional<std::uint64_t> revision = std::nullopt,
                 std::optional<std::int64_t> generation = std::nullopt) {
        // Borrowing the arguments by reference works only because onQueue drains the queue before
        // it returns. Without an explicit generation the item gets the owner's current one; a test
        // passes an older number to make a stale item.
        onQueue([&] { pump_->enqueue({welcome, revision, generation.value_or(owner_->generation)}); });
    }
    void complete(std::optional<Error> error = std::nullopt) {
        // Also checks that an apply is outstanding. The assertion leaves only this helper, so the
        // calling test goes on after a failure.
        ASSERT_TRUE(applier_->completeNext(std::move(error)));
        test::drainQueue(queue_, 3);
    }
    void advance(double seconds) {
        time_->advance(seconds);
        // Lets the timers that just came due do their work on the queue before the test looks at
        // the result.
        test::drainQueue(queue_, 3);
    }
    std::vector<IPv4Route> includedV4(std::size_t apply) const {
        // Valid only for an apply that carries settings: a clear is recorded in the same list as
        // an empty optional, and it takes up an index too.
        return *applier_->applied().at(apply)->ipv4Settings->includedRoutes;
    }
    std::string isoAfter(double seconds) const {
        return iso8601::formatWholeSeconds(time_->now() + seconds);
    }

    // The declaration order matters: the runtime takes the clock and the queue takes the runtime.
    // Destruction runs the other way, so the fixture lets go of the pump before the queue and
    // runtime go.
    std::shared_ptr<VirtualTime> time_ = std::make_shared<VirtualTime>();
    Runtime runtime_{1, time_};
    SerialQueue queue_{runtime_, "state"};
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeSettingsApplier> applier_ = std::make_shared<FakeSettingsApplier>();
    std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
    std::shared_ptr<TunnelSettingsPump> pump_;
};

TEST_F(SettingsPumpTest, AppliesConfirmsAndSkipsWhatWouldNotChange) {
    enqueue(welcome());
    ASSERT_EQ(applier_->applied().size(), 1u);
    EXPECT_TRUE(owner_->confirmations.empty());
    // Time passes while the apply is open, which is what the applied event's duration of 0.25
    // measures.
    advance(0.25);
    complete();
    ASSERT_EQ(owner_->confirmations.size(), 1u);
    EXPECT_EQ(owner_->confirmations[0].revision, std::nullopt);
    EXPECT_EQ(owner_->codes(), (std::vector<std::string>{"settings_apply_started", "settings_applied"}));
    EXPECT_EQ(owner_->events[0].node, "node-1");
    EXPECT_DOUBLE_EQ(owner_->events[1].duration, 0.25);
    ASSERT_TRUE(pump_->appliedWelcome());

    // A policy revision that changes only the policy version: no apply, but
    // the confirmation runs with its revision.
    auto revision = welcome();
    revision.policyVersion = "p2";
    enqueue(revision, 7);
    EXPECT_EQ(applier_->applied().size(), 1u);
    ASSERT_EQ(owner_->confirmations.size(), 2u);
    EXPECT_EQ(owner_->confirmations[1].revision, 7u);
    EXPECT_TRUE(log_->contains("Keeping existing routes for connection generation=1"));

    // A change of the endpoints alone forces an apply.
    owner_->endpoints.insert("198.51.100.11");
    // This welcome goes back from p2 to p1, but the step above showed that the policy version
    // alone causes no apply, so the new endpoint is the cause.
    enqueue(welcome());
    EXPECT_EQ(applier_->applied().size(), 2u);
}

TEST_F(SettingsPumpTest, OneApplyAtATimeInQueueOrderForTheCurrentGeneration) {
    enqueue(welcome({{"203.0.113.0", 24}}));
    enqueue(welcome({{"192.0.2.0", 24}}));
    enqueue(welcome({{"198.51.100.0", 24}}), std::nullopt, 0);  // an older attempt's
    enqueue(welcome({{"203.0.113.0", 24}, {"192.0.2.0", 24}, {"100.100.0.0", 16}}));
    EXPECT_EQ(applier_->applied().size(), 1u);
    complete();
    ASSERT_EQ(applier_->applied().size(), 2u);
    EXPECT_EQ(includedV4(1), (std::vector<IPv4Route>{{"192.0.2.0", "255.255.255.0"}, {"203.0.113.0", "255.255.255.0"}}));
    complete();
    ASSERT_EQ(applier_->applied().size(), 3u);
    EXPECT_EQ(includedV4(2), (std::vector<IPv4Route>{{"100.100.0.0", "255.255.0.0"},
                                                     {"192.0.2.0", "255.255.255.0"},
                                                     {"203.0.113.0", "255.255.255.0"}}));
    complete();
    EXPECT_EQ(owner_->confirmations.size(), 3u);
    EXPECT_TRUE(pump_->settingsQueue().empty());
}

TEST_F(SettingsPumpTest, AnApplyOfAnOlderGenerationChangesOnlyTheAppliedWelcome) {
    enqueue(welcome());
    // The generation moves on while the apply is open, so its failure belongs to an attempt that
    // is over and must not interrupt the current one.
    owner_->generation = 2;
    complete(OstaError::message("refused"));
    EXPECT_TRUE(owner_->interruptions.empty());
    EXPECT_FALSE(pump_->appliedWelcome());

    enqueue(welcome());
    owner_->generation = 3;
    complete();
    EXPECT_TRUE(owner_->confirmations.empty());
    // The settings did go in, so the pump remembers them for later comparisons even though nobody
    // is told.
    EXPECT_TRUE(pump_->appliedWelcome());

    // A different route is needed here: repeating the applied welcome would be kept as unchanged
    // and leave no apply to fail.
    enqueue(welcome({{"192.0.2.0", 24}}));
    complete(OstaError::message("refused"));
    ASSERT_EQ(owner_->interruptions.size(), 1u);
    EXPECT_EQ(owner_->interruptions[0].first.text(), "refused");
    EXPECT_EQ(owner_->interruptions[0].second, 3);
}

TEST_F(SettingsPumpTest, OtherDeviceAddressesAreRefused) {
    enqueue(welcome());
    complete();
    auto other = welcome();
    // The IPv4 address still matches; a difference in one family is enough for the refusal, which
    // comes before anything reaches the applier.
    other.ipv6 = "fd00:77::3";
    enqueue(other);
    ASSERT_EQ(owner_->interruptions.size(), 1u);
    EXPECT_TRUE(OstaError::isPermanent(owner_->interruptions[0].first));
    EXPECT_EQ(owner_->interruptions[0].first.text(), "Узлы выдали несовместимые адреса устройства");
    EXPECT_EQ(applier_->applied().size(), 1u);
}

TEST_F(SettingsPumpTest, RoutesStayLeasedForTenMinutes) {
    enqueue(welcome({{"203.0.113.0", 24}, {"192.0.2.0", 24}}));
    complete();
    // A welcome with fewer routes: the missing one is still leased, so
    // nothing changes.
    advance(300);
    enqueue(welcome({{"203.0.113.0", 24}}));
    EXPECT_EQ(applier_->applied().size(), 1u);
    ASSERT_EQ(owner_->confirmations.size(), 2u);
    // The confirmed welcome carries the merged routes, not the single route that was enqueued.
    EXPECT_EQ(owner_->confirmations[1].welcome.routes.size(), 2u);
    // 192.0.2.0/24 was last given 600 s ago: a lease whose expiry is now is
    // dropped.
    advance(300);
    enqueue(welcome({{"203.0.113.0", 24}}));
    ASSERT_EQ(applier_->applied().size(), 2u);
    EXPECT_EQ(includedV4(1), (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0"}}));
}

TEST_F(SettingsPumpTest, AtMost768Leases) {
    auto routes = [](int count, int first) {
        std::vector<TunnelRoute> list;
        for (int i = first; i < first + count; ++i) {
            list.push_back({"203." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0", 24});
        }
        return list;
    };
    enqueue(welcome(routes(768, 0)));
    complete();
    EXPECT_EQ(pump_->routeLeases().size(), 768u);
    EXPECT_TRUE(owner_->interruptions.empty());
    enqueue(welcome(routes(1, 768)));
    ASSERT_EQ(owner_->interruptions.size(), 1u);
    EXPECT_TRUE(OstaError::isMessage(owner_->interruptions[0].first));
    EXPECT_EQ(owner_->interruptions[0].first.text(), "Превышен лимит сохранённых маршрутов");
    // The limit is checked after the new lease is recorded, so the refused route stays in the
    // table while the applier sees nothing.
    EXPECT_EQ(pump_->routeLeases().size(), 769u);
    EXPECT_EQ(applier_->applied().size(), 1u);
}

TEST_F(SettingsPumpTest, AFullTunnelPastItsDeadlineIsNotKept) {
    auto full = welcome();
    full.fullTunnelUntil = isoAfter(60);
    enqueue(full);
    complete();
    EXPECT_TRUE(pump_->appliedFullTunnel());
    EXPECT_TRUE(applier_->applied()[0]->ipv4Settings->includedRoutes->front().isDefault);

    // The same welcome, repeated after its deadline: the applied settings
    // are a full tunnel's, the welcome now asks for services.
    advance(61);
    enqueue(full);
    ASSERT_EQ(applier_->applied().size(), 2u);
    EXPECT_EQ(includedV4(1), (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0"}}));
    complete();
    EXPECT_FALSE(pump_->appliedFullTunnel());

    // Repeated again: now nothing changes.
    enqueue(full);
    EXPECT_EQ(applier_->applied().size(), 2u);
}

TEST_F(SettingsPumpTest, ReleaseWaitsForTheApplyAndIsGuarded) {
    enqueue(welcome());
    // A stop during the apply.
    int released = 0;
    owner_->running = false;
    // The request arrives with an apply still open, so the clear has to wait for it; the count
    // below stays at 1.
    onQueue([&] { pump_->requestSettingsRelease([&released] { ++released; }); });
    EXPECT_EQ(applier_->applied().size(), 1u);
    advance(2);
    complete();
    ASSERT_EQ(applier_->applied().size(), 2u);
    // An empty optional is the clear. It starts as soon as the open apply ends, 2 s after the
    // request.
    EXPECT_FALSE(applier_->applied()[1].has_value());
    EXPECT_TRUE(owner_->confirmations.empty());

    // A second request joins the pending release without a second clear.
    onQueue([&] { pump_->requestSettingsRelease([&released] { released += 10; }); });
    EXPECT_EQ(applier_->applied().size(), 2u);
    // 2 s and 3 s make the guard's 5 s, counted from the first request; the callbacks run although
    // the clear is still open.
    advance(3);
    EXPECT_EQ(released, 11);
    EXPECT_EQ(owner_->codes().back(), "settings_clear_timeout");
    EXPECT_EQ(owner_->urgentSamples, 1);

    // The late clear resets the state and runs nothing a second time.
    complete();
    EXPECT_EQ(released, 11);
    EXPECT_EQ(owner_->codes().back(), "settings_cleared");
    // Measured from the release request; from the start of the clear it would be 3.
    EXPECT_DOUBLE_EQ(owner_->events.back().duration, 5);
    EXPECT_FALSE(pump_->appliedWelcome());
    EXPECT_TRUE(pump_->routeLeases().empty());
    EXPECT_FALSE(pump_->releasingSettings());

    // The next release completes with the clear.
    onQueue([&] { pump_->requestSettingsRelease([&released] { released += 100; }); });
    // A clear that fails still runs the release callback, so a stop is not held up by the error.
    complete(OstaError::message("refused"));
    EXPECT_EQ(released, 111);
    EXPECT_EQ(owner_->codes().back(), "settings_clear_failed");
    EXPECT_DOUBLE_EQ(owner_->events.back().duration, 0);
    // Goes past the 5 s guard of the finished release, which must not run the callback again.
    advance(10);
    EXPECT_EQ(released, 111);
}

}  // namespace
}  // namespace qm
