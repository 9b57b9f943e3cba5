#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/core/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

// Coroutines are free functions: a capturing lambda coroutine would outlive
// its captures.
boost::asio::awaitable<double> sleepThenReadUptime(TimerService& timers, const Clock& clock, double seconds) {
    co_await sleepFor(timers, seconds);
    co_return clock.uptime();
}

boost::asio::awaitable<int> raceTwoSleeps(TimerService& timers, double first, double second) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto result = co_await (sleepFor(timers, first) || sleepFor(timers, second));
    co_return static_cast<int>(result.index());
}

class VirtualRuntime : public ::testing::Test {
protected:
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    SerialQueue queue{runtime, "test"};
};

TEST_F(VirtualRuntime, PostAfterFiresInDeadlineOrderAndCancelStopsIt) {
    std::mutex mutex;
    std::vector<int> fired;
    auto record = [&](int n) {
        return [&, n] {
            EXPECT_TRUE(queue.isCurrent());
            std::lock_guard lock(mutex);
            fired.push_back(n);
        };
    };
    queue.postAfter(45, record(45));
    queue.postAfter(15, record(15));
    auto cancelled = queue.postAfter(20, record(20));
    queue.postAfter(15, record(16));
    cancelled.cancel();
    time->advance(44.9);
    EXPECT_EQ(fired, (std::vector<int>{15, 16}));
    time->advance(0.1);
    EXPECT_EQ(fired, (std::vector<int>{15, 16, 45}));
    EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(VirtualRuntime, RepeatingTimerKeepsItsScheduleUntilCancelled) {
    std::atomic<int> ticks{0};
    std::vector<double> at;
    auto handle = queue.repeating(60, 60, [&] {
        ++ticks;
        at.push_back(time->uptime());
    });
    time->advance(59);
    EXPECT_EQ(ticks, 0);
    time->advance(1);
    EXPECT_EQ(ticks, 1);
    time->advance(180);
    EXPECT_EQ(ticks, 4);
    EXPECT_DOUBLE_EQ(at.back() - at.front(), 180);
    handle.cancel();
    time->advance(600);
    EXPECT_EQ(ticks, 4);
}

TEST_F(VirtualRuntime, AFiredActionsCapturesAreReleasedOnItsQueueBeforeTheClockMovesOn) {
    // The action holds the last reference: it must be dropped on the queue,
    // where its owner's other work runs, and before advance returns.
    struct Held {
        const SerialQueue& queue;
        std::atomic<bool>& releasedOnQueue;
        std::atomic<bool>& released;
        ~Held() {
            releasedOnQueue = queue.isCurrent();
            released = true;
        }
    };
    std::atomic<bool> releasedOnQueue{false};
    std::atomic<bool> released{false};
    for (int round = 0; round < 20; ++round) {
        released = false;
        releasedOnQueue = false;
        queue.postAfter(1, [held = std::make_shared<Held>(queue, releasedOnQueue, released)] {});
        time->advance(1);
        ASSERT_TRUE(released) << "round " << round;
        ASSERT_TRUE(releasedOnQueue) << "round " << round;
    }
}

TEST_F(VirtualRuntime, SuspendMovesWallTimeButNotUptime) {
    const double uptime = time->uptime();
    const Date wall = time->now();
    time->suspend(3600);
    EXPECT_EQ(time->uptime(), uptime);
    EXPECT_EQ(time->now() - wall, 3600);
    EXPECT_EQ(time->continuousTime() - uptime, 3600);
}

TEST_F(VirtualRuntime, ContinuousTimersCountSleepAndUptimeTimersDoNot) {
    std::vector<std::string> fired;
    std::mutex mutex;
    const auto note = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            fired.push_back(name);
        };
    };
    runtime.timers().schedule(queue.executor(), 10, note("uptime"));
    runtime.timers().scheduleContinuous(queue.executor(), 10, note("continuous"));
    auto cancelled = runtime.timers().scheduleContinuous(queue.executor(), 1, note("cancelled"));
    cancelled.cancel();
    EXPECT_EQ(time->pendingTimersDueIn(10), 2u);
    EXPECT_EQ(time->pendingTimersDueIn(1), 0u);
    time->suspend(4);
    EXPECT_EQ(time->pendingTimersDueIn(10), 1u);
    EXPECT_EQ(time->pendingTimersDueIn(6), 1u);
    time->advance(5);
    EXPECT_TRUE(fired.empty());
    time->advance(1);
    EXPECT_EQ(fired, std::vector<std::string>{"continuous"});
    time->advance(4);
    EXPECT_EQ(fired, (std::vector<std::string>{"continuous", "uptime"}));
    EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(VirtualRuntime, SleepForWakesInVirtualTimeAndTimesOutAnOperation) {
    auto slept = test::spawnFuture(queue.executor(), sleepThenReadUptime(runtime.timers(), *time, 600));
    const double start = time->uptime();
    ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() == 1; }));
    time->advance(599);
    EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    time->advance(1);
    EXPECT_DOUBLE_EQ(test::awaitFuture(slept), start + 600);

    // The shorter of two sleeps wins; the loser is cancelled and leaves no timer.
    auto raced = test::spawnFuture(queue.executor(), raceTwoSleeps(runtime.timers(), 5, 45));
    ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() == 2; }));
    time->advance(5);
    EXPECT_EQ(test::awaitFuture(raced), 0);
    ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() == 0; }));
}

TEST(Runtime, RealTimersFireAndSerialQueueRunsInOrder) {
    Runtime runtime(4);
    SerialQueue queue(runtime, "order");
    std::vector<int> seen;
    std::promise<void> done;
    for (int i = 0; i < 1000; ++i) queue.post([&, i] { seen.push_back(i); });
    queue.postAfter(0.01, [&] { done.set_value(); });
    auto future = done.get_future();
    test::awaitFuture(future);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

// A queue for streams runs on the runtime's stream loop: in order, on one
// thread that is none of the shared loop's, its delayed work included; a
// failure there is reported like any other, and the loop goes on.
TEST(Runtime, AStreamQueueRunsInOrderOnAThreadOfItsOwn) {
    Runtime runtime(2);
    std::mutex mutex;
    std::vector<HandlerFailure> failures;
    runtime.setFailureReport([&](const HandlerFailure& failure) {
        std::lock_guard lock(mutex);
        failures.push_back(failure);
    });
    SerialQueue streams = SerialQueue::forStreams(runtime, "streams");
    SerialQueue shared(runtime, "shared");
    std::vector<int> seen;
    std::set<std::thread::id> streamThreads;
    for (int i = 0; i < 1000; ++i) {
        streams.post([&, i] {
            seen.push_back(i);
            streamThreads.insert(std::this_thread::get_id());
            EXPECT_TRUE(streams.isCurrent());
            EXPECT_FALSE(shared.isCurrent());
        });
    }
    streams.post([] { throw std::runtime_error("boom"); });
    std::promise<std::thread::id> sharedThread;
    for (int i = 0; i < 100; ++i) {
        shared.post([&, i] {
            if (i == 99) sharedThread.set_value(std::this_thread::get_id());
        });
    }
    std::promise<void> done;
    streams.postAfter(0.01, [&] { done.set_value(); });
    auto future = done.get_future();
    test::awaitFuture(future);
    auto sharedFuture = sharedThread.get_future();
    const auto sharedId = test::awaitFuture(sharedFuture);

    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    ASSERT_EQ(streamThreads.size(), 1u);
    EXPECT_NE(*streamThreads.begin(), sharedId);
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return failures.size() == 1;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures[0].origin, "runtime stream thread");
    EXPECT_EQ(failures[0].text, "boom");
}

TEST(Runtime, RealContinuousTimersFireAndCancel) {
    Runtime runtime(1);
    std::promise<void> fired;
    std::atomic<bool> cancelledRan{false};
    // The runtime's one thread is held until the cancel: on a slow or busy
    // machine the 5 ms could pass before it, and an action already started
    // is not one the cancel can stop.
    std::promise<void> cancelledNow;
    boost::asio::post(runtime.executor(), [held = cancelledNow.get_future()]() mutable { held.wait(); });
    auto cancelled = runtime.timers().scheduleContinuous(runtime.executor(), 0.005, [&] { cancelledRan = true; });
    cancelled.cancel();
    cancelledNow.set_value();
    runtime.timers().scheduleContinuous(runtime.executor(), 0.01, [&] { fired.set_value(); });
    auto future = fired.get_future();
    test::awaitFuture(future);
    EXPECT_FALSE(cancelledRan.load());
}

// Whoever cancels a pending wait last (a coroutine frame, a model) may let go
// of it after the runtime is gone: the timer and the timerfd must already be
// closed then, since closing them reaches the runtime's loop.
TEST(Runtime, PendingWaitsKeptPastTheRuntimeEndCleanly) {
    std::vector<Cancelable> kept;
    {
        Runtime runtime(1);
        kept.push_back(runtime.timers().schedule(runtime.executor(), 3600, [] { ADD_FAILURE() << "uptime timer ran"; }));
        kept.push_back(runtime.timers().scheduleContinuous(runtime.executor(), 3600,
                                                           [] { ADD_FAILURE() << "continuous timer ran"; }));
    }
    for (auto& wait : kept) wait.cancel();
    kept.clear();
}

TEST(Runtime, CancelledSleepThrowsCancellation) {
    Runtime runtime(1);
    boost::asio::cancellation_signal signal;
    std::promise<bool> result;
    boost::asio::co_spawn(runtime.executor(), sleepFor(runtime.timers(), 3600),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                              result.set_value(isCancellation(e));
                          }));
    boost::asio::post(runtime.executor(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    auto future = result.get_future();
    EXPECT_TRUE(test::awaitFuture(future));
}

// A runtime freed before the virtual time it runs on (a fixture that declares
// them in that order, or a service that keeps the time longer) takes its
// timers with it: none is left to post onto its freed strands.
TEST(VirtualTimeTeardown, ARuntimeTakesItsTimersWhenItGoes) {
    auto time = std::make_shared<VirtualTime>();
    Runtime staying(1, time);
    std::atomic<bool> stayingFired = false;
    time->schedule(staying.executor(), 30, [&] { stayingFired = true; });
    {
        Runtime leaving(1, time);
        SerialQueue queue(leaving, "leaving");
        queue.postAfter(10, [] { ADD_FAILURE() << "a timer of a freed runtime ran"; });
        auto repeating = queue.repeating(5, 5, [] {});
        // The stream loop's queues too.
        SerialQueue streams = SerialQueue::forStreams(leaving, "leaving streams");
        streams.postAfter(10, [] { ADD_FAILURE() << "a timer of a freed stream loop ran"; });
        ASSERT_EQ(time->pendingTimers(), 4u);
    }
    EXPECT_EQ(time->pendingTimers(), 1u);
    time->advance(60);
    EXPECT_TRUE(stayingFired);
    EXPECT_EQ(time->pendingTimers(), 0u);
}

// Any execution context does the same, not only a runtime's: the app's
// main-thread context goes before the time its timers wait on, and what a
// pending action holds (a coroutine frame, a client of another runtime) is
// released while that runtime still runs, never later from the time's end.
TEST(VirtualTimeTeardown, AnyContextTakesItsTimersWhenItGoes) {
    auto time = std::make_shared<VirtualTime>();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    {
        boost::asio::io_context context;
        time->schedule(context.get_executor(), 10, [held = std::move(held)] {
            ADD_FAILURE() << "a timer of a freed context ran";
        });
        time->schedule(context.get_executor(), 20, [] {});
        ASSERT_EQ(time->pendingTimers(), 2u);
    }
    EXPECT_EQ(time->pendingTimers(), 0u);
    EXPECT_TRUE(watched.expired());
    time->advance(60);
}

TEST(Runtime, AnExceptionFromAHandlerIsReportedAndTheRuntimeGoesOn) {
    auto time = std::make_shared<VirtualTime>();
    Runtime runtime(2, time);
    std::mutex mutex;
    std::vector<HandlerFailure> failures;
    runtime.setFailureReport([&](const HandlerFailure& failure) {
        std::lock_guard lock(mutex);
        failures.push_back(failure);
    });
    SerialQueue queue(runtime, "throwing");
    queue.post([] { throw std::runtime_error("boom"); });
    queue.post([] { throw netError(NetCode::timedOut, "late"); });
    queue.postAfter(5, [] { throw 42; });
    // A timer's action that throws still lets the clock move on at once.
    time->advance(5);
    // Every thread still runs work, the queue included.
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) boost::asio::post(runtime.executor(), [&] { ++ran; });
    std::promise<void> last;
    queue.post([&] { last.set_value(); });
    auto future = last.get_future();
    test::awaitFuture(future);
    ASSERT_TRUE(test::waitUntil([&] { return ran.load() == 100; }));
    // A report is made once its handler has unwound, which may be after the
    // queue's next work already ran on the other thread.
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return failures.size() == 3;
    }));

    // Reports come from either thread, in any order.
    std::lock_guard lock(mutex);
    std::map<std::string, std::string> textByType;
    for (const auto& failure : failures) {
        textByType[failure.type] = failure.text;
        EXPECT_EQ(failure.origin.rfind("runtime thread ", 0), 0u) << failure.origin;
    }
    EXPECT_EQ(textByType, (std::map<std::string, std::string>{{"std::runtime_error", "boom"},
                                                             {"qm::Error", "com.quillmere.net -1001: late"},
                                                             {"int", ""}}));
}

TEST(RuntimeDeathTest, RunningOutOfMemoryInAHandlerEndsTheProgramWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime(1);
            boost::asio::post(runtime.executor(), [] { throw std::bad_alloc(); });
            std::promise<void> never;
            never.get_future().wait_for(std::chrono::seconds(30));
        },
        "ran out of memory in a handler");
}

}  // namespace
}  // namespace qm
