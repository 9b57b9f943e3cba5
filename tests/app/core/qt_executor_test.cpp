#include "app/core/qt_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleepOn(Runtime& runtime, std::chrono::milliseconds delay) {
    asio::steady_timer timer(runtime.executor(), delay);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(QtExecutor, CoroutineAwaitsARuntimeTimerAndResumesOnTheQtThread) {
    QtExecutionContext mainActor;
    Runtime runtime(2);
    const asio::any_io_executor executor = mainActor.get_executor();

    bool started = false;
    std::thread::id resumedOn;
    std::exception_ptr failure;
    bool finished = false;
    auto work = [&]() -> asio::awaitable<int> {
        started = true;
        co_await sleepOn(runtime, 5ms);
        resumedOn = std::this_thread::get_id();
        throw Error("test", 7, "after the timer");
    };
    asio::co_spawn(executor, work(), [&](std::exception_ptr error, int) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        failure = error;
        finished = true;
    });
    // Never run inline, not even when spawned from the Qt thread itself.
    EXPECT_FALSE(started);

    ASSERT_TRUE(test::processUntil([&] { return finished; }));
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "after the timer");
    }
}

TEST(QtExecutor, WorkBoundToAnOwnerIsDroppedOnceTheOwnerIsGone) {
    QtExecutionContext mainActor;
    Runtime runtime(1);
    auto owner = std::make_unique<QObject>();
    const QtExecutor bound = mainActor.get_executor().boundTo(owner.get());

    // The frame's locals are destroyed with it, without resuming.
    auto frameGone = std::make_shared<bool>(false);
    struct Sentinel {
        std::shared_ptr<bool> gone;
        ~Sentinel() { *gone = true; }
    };
    bool waiting = false;
    bool resumed = false;
    bool completed = false;
    auto work = [&](std::shared_ptr<bool> gone) -> asio::awaitable<void> {
        Sentinel sentinel{std::move(gone)};
        waiting = true;
        co_await sleepOn(runtime, 20ms);
        resumed = true;
    };
    asio::co_spawn(bound, work(frameGone), [&](std::exception_ptr) { completed = true; });
    ASSERT_TRUE(test::processUntil([&] { return waiting; }));
    owner.reset();

    EXPECT_TRUE(test::processUntil([&] { return *frameGone; }));
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(completed);
}

TEST(QtExecutor, WorkStillQueuedWhenTheContextGoesIsDestroyedUnrun) {
    bool ran = false;
    auto held = std::make_shared<int>(0);
    {
        QtExecutionContext mainActor;
        asio::post(mainActor.get_executor(), [&ran, held] { ran = true; });
    }
    // Nothing else holds the work's copy: it went with the context.
    EXPECT_EQ(held.use_count(), 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// A client that subscribes from the Qt thread keeps a strand over the main
// actor; the client may be freed on another thread after the actor is gone.
TEST(QtExecutor, AStrandThatOutlivesTheContextEndsCleanly) {
    bool ran = false;
    auto held = std::make_shared<int>(0);
    std::optional<asio::strand<QtExecutor>> strand;
    {
        QtExecutionContext mainActor;
        strand.emplace(asio::make_strand(mainActor.get_executor()));
        asio::post(*strand, [&ran, held] { ran = true; });
    }
    // Work handed over after the end is dropped at once.
    asio::post(*strand, [&ran, held] { ran = true; });
    QCoreApplication::processEvents();
    strand.reset();
    EXPECT_FALSE(ran);
    EXPECT_EQ(held.use_count(), 1);
}

// What a timer would run on the main actor holds the app's objects; it must
// not outlive the actor in the clock, whichever of the two goes last.
TEST(QtExecutor, AVirtualTimerThatWouldRunOnTheContextGoesWithIt) {
    auto time = std::make_shared<VirtualTime>();
    auto held = std::make_shared<int>(0);
    {
        QtExecutionContext mainActor;
        auto timer = time->schedule(mainActor.get_executor(), 5, [held] {});
        EXPECT_EQ(time->pendingTimers(), 1u);
    }
    EXPECT_EQ(time->pendingTimers(), 0u);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace qm
