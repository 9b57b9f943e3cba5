#include "app/connection/model_task.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/core/qt_executor.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

struct Sentinel {
    std::shared_ptr<bool> gone;
    ~Sentinel() { *gone = true; }
};

// A task asleep when the main actor ends (the app quits, a test ends) goes
// with the actor: its wake-up is dropped, and with it the frames, although
// the task's state that they hold is still held by its model.
TEST(ModelTask, ASleepEndsWithItsFramesWhenTheMainActorGoes) {
    auto time = std::make_shared<VirtualTime>();
    auto frameGone = std::make_shared<bool>(false);
    bool asleep = false;
    bool resumed = false;
    auto body = [&](std::shared_ptr<bool> gone) -> boost::asio::awaitable<void> {
        Sentinel sentinel{std::move(gone)};
        asleep = true;
        co_await sleepContinuously(*time, 10);
        resumed = true;
    };
    ModelTask task;
    {
        QtExecutionContext mainActor;
        task = ModelTask::spawn(mainActor.get_executor(), body(frameGone));
        ASSERT_TRUE(test::processUntil([&] { return asleep; }));
    }
    EXPECT_TRUE(*frameGone);
    EXPECT_EQ(time->pendingTimers(), 0u);
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(task.finished());
}

}  // namespace
}  // namespace qm
