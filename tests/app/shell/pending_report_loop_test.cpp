// The pending-report loop in virtual time: a pass at once, then one every
// 20 seconds, each reading the access afresh; nothing without an access; an
// end on cancellation.
#include "app/shell/pending_report_loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/qt_executor.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

class PendingReportLoopTest : public ::testing::Test {
protected:
    PendingReportLoopTest()
        : loop(
              mainActor.get_executor(), *time, [this] { return token; },
              [this](std::string sent) -> boost::asio::awaitable<bool> {
                  submitted.push_back(std::move(sent));
                  co_return false;
              }) {}

    // Moves virtual time on, letting the Qt thread run what falls due.
    void advance(double seconds) { ASSERT_TRUE(test::advanceProcessing(*time, seconds)); }
    static void settle() {
        test::processUntil([] { return false; }, 30);
    }

    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    QtExecutionContext mainActor;
    std::optional<std::string> token;
    std::vector<std::string> submitted;
    PendingReportLoop loop;
};

TEST_F(PendingReportLoopTest, UploadsAtOnceThenEveryTwentySeconds) {
    token = "tok-1";
    loop.start();
    loop.start();  // one loop only
    settle();
    EXPECT_EQ(submitted, std::vector<std::string>{"tok-1"});

    advance(19.9);
    EXPECT_EQ(submitted.size(), 1u);
    advance(0.1);
    settle();
    EXPECT_EQ(submitted.size(), 2u);
    advance(20);
    settle();
    EXPECT_EQ(submitted.size(), 3u);

    // Signed out: the loop sleeps on without uploading.
    token.reset();
    advance(60);
    settle();
    EXPECT_EQ(submitted.size(), 3u);
    EXPECT_TRUE(loop.running());
}

TEST_F(PendingReportLoopTest, WithoutAccessItWaitsAndASignInCountsWithinAPeriod) {
    loop.start();
    settle();
    advance(60);
    settle();
    EXPECT_TRUE(submitted.empty());

    advance(5);
    token = "tok-2";
    advance(15);
    settle();
    EXPECT_EQ(submitted, std::vector<std::string>{"tok-2"});
}

TEST_F(PendingReportLoopTest, StoppingEndsTheLoop) {
    token = "tok-1";
    loop.start();
    settle();
    loop.stop();
    settle();
    EXPECT_FALSE(loop.running());
    advance(60);
    settle();
    EXPECT_EQ(submitted.size(), 1u);

    // The window's content shown again: a new loop, at once.
    loop.start();
    settle();
    EXPECT_EQ(submitted.size(), 2u);
}

}  // namespace
}  // namespace qm
