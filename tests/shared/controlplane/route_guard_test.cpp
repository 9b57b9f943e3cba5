// A fake's routes once the fake is going: the plane may call a handler after
// the test has seen its request and ended.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "devservice/peers/route_guard.hpp"
#include "tests/support/wait.hpp"

namespace qm::test {
namespace {

TEST(RouteGuard, AHandlerUnderWayEndsBeforeTheCloseAndLaterOnesAnswerAsUnrouted) {
    RouteGuard guard;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    const auto handler = guard.wrap([&](const ReceivedRequest&) {
        entered = true;
        released.wait();
        return FakeReply::json(R"({"ok":true})");
    });

    std::future<FakeReply> answered = std::async(std::launch::async, [&] { return handler(ReceivedRequest{}); });
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        guard.close();
        closed = true;
    });
    EXPECT_FALSE(waitUntil([&] { return closed.load(); }, std::chrono::milliseconds(100)));
    release.set_value();
    closer.join();
    EXPECT_EQ(answered.get().status, 200);

    EXPECT_EQ(handler(ReceivedRequest{}).status, 404);
}

}  // namespace
}  // namespace qm::test
