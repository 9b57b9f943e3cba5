/*
 * Drives sleep and wake events through two monitors, one that the test injects events into and one
 * that listens to a fake logind on a private bus. Both report to the same pair of handlers, which
 * run on the serial queue and append to a list guarded by a mutex, while the test thread polls the
 * length of that list. The completion callback that comes with a sleep event is parked in the
 * fixture, so the test decides when sleep handling ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/runtime/runtime.hpp"
#include "platform/system/sleep_monitor.hpp"
#include "tests/support/fake_logind.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

class SleepMonitorTest : public ::testing::Test {
protected:
    Runtime runtime{2};
    // Built from runtime, so it has to be declared after it.
    SerialQueue queue{runtime, "sleep"};
    std::mutex mutex;
    std::vector<std::string> events;
    std::function<void()> pendingDone;

    SleepMonitor::Handlers handlers() {
        return {[this](std::function<void()> done) {
                    EXPECT_TRUE(queue.isCurrent());
                    std::lock_guard lock(mutex);
                    events.push_back("sleep");
                    // Kept instead of called: the sleep stays unfinished until finishSleep() runs
                    // it.
                    pendingDone = std::move(done);
                },
                [this] {
                    EXPECT_TRUE(queue.isCurrent());
                    std::lock_guard lock(mutex);
                    events.push_back("wake");
                }};
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    void finishSleep() {
        std::function<void()> done;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but called after it is released, so a callback that leads
            // back into a handler cannot block on this non-recursive mutex.
            done = std::move(pendingDone);
        }
        ASSERT_TRUE(done);
        done();
    }
};

TEST_F(SleepMonitorTest, InjectedEventsReachTheHandlersUntilStopped) {
    auto monitor = std::make_shared<InjectedSleepMonitor>(queue);
    monitor->start(handlers());
    std::atomic<bool> finished{false};
    monitor->injectSleep([&] { finished = true; });
    ASSERT_TRUE(test::waitUntil([&] { return count() == 1; }));
    EXPECT_FALSE(finished);
    finishSleep();
    // There is no wait here, so the injected callback has to run inside done() itself.
    EXPECT_TRUE(finished);
    monitor->injectWake();
    ASSERT_TRUE(test::waitUntil([&] { return count() == 2; }));
    monitor->stop();
    monitor->injectWake();
    // An event wrongly delivered after stop() would arrive through the queue, so the queue is
    // drained before the list is compared.
    test::drainQueue(queue, 2);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep", "wake"}));
}

TEST_F(SleepMonitorTest, NoBusNoMonitor) {
    EXPECT_EQ(LogindSleepMonitor::open(queue, "unix:path=/nonexistent/quillmere-test-bus"), nullptr);
}

// logind's signals on a private bus: the delay inhibitor is held while
// running, let go when the sleep handler is done, and taken again on wake.
TEST_F(SleepMonitorTest, LogindInhibitorIsHeldUntilTheSleepHandlerIsDone) {
    test::FakeLogind logind;
    if (!logind.available()) GTEST_SKIP() << "dbus-daemon cannot run here";
    auto monitor = LogindSleepMonitor::open(queue, logind.address());
    ASSERT_NE(monitor, nullptr);
    monitor->start(handlers());
    ASSERT_TRUE(test::waitUntil([&] { return logind.heldInhibitors() == 1; }));
    EXPECT_EQ(logind.inhibitCalls().at(0),
              (std::vector<std::string>{"sleep", "ferrowin", LogindSleepMonitor::inhibitorWhy, "delay"}));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(test::waitUntil([&] { return count() == 1; }));
    EXPECT_EQ(logind.heldInhibitors(), 1);  // sleep waits for the handler
    finishSleep();
    ASSERT_TRUE(test::waitUntil([&] { return logind.heldInhibitors() == 0; }));

    logind.emitPrepareForSleep(false);
    // The wake event and the new inhibitor are seen through different channels, so one wait covers
    // both.
    ASSERT_TRUE(test::waitUntil([&] { return count() == 2 && logind.heldInhibitors() == 1; }));
    // One call at start and one at wake; the sleep itself asks for none.
    EXPECT_EQ(logind.inhibitCalls().size(), 2u);

    monitor->stop();
    ASSERT_TRUE(test::waitUntil([&] { return logind.heldInhibitors() == 0; }));
    logind.emitPrepareForSleep(true);
    test::drainQueue(queue, 3);
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"sleep", "wake"}));
}

}  // namespace
}  // namespace qm
