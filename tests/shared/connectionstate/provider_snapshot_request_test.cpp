/*
 * Checks that a snapshot request resumes its waiter once, with whatever comes first: the answer, a
 * failed send or the two-second timeout. Requests are started and completed on a serial main
 * queue, and the timeout runs on virtual time that the tests move by hand. The early tests drive
 * the request object directly and collect results in the fixture; the later ones run the coroutine
 * ask against a fake tunnel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/connectionstate/provider_snapshot_request.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

// A complete snapshot. Tests compare single fields from it, such as session, receivedBytes and
// sampledAt, to see that the answer was really decoded.
const std::string snapshotJSON =
    R"({"session":"run-7","node":"de-1","ready":true,"mode":"full","sampledAt":42.5,"receivedBytes":10,"sentBytes":20})";

// The main thread is a serial queue on a runtime in virtual time.
class SnapshotRequest : public ::testing::Test {
protected:
    // The order of these three counts: the runtime takes the time and the queue takes the runtime,
    // and on destruction the queue goes first.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    SerialQueue main{runtime, "main"};

    // What the waiter received, in order.
    std::mutex mutex;
    // Kept as a list so that a second resume would show up as an extra entry. An empty optional is
    // a result too: the waiter was resumed without a snapshot.
    std::vector<std::optional<ConnectionSnapshot>> resumed;

    std::size_t resumedCount() {
        std::lock_guard lock(mutex);
        return resumed.size();
    }

    // Runs `work` on the main queue and waits for it.
    void onMain(std::function<void()> work) {
        // Work and promise are captured by reference, which holds because the caller waits here
        // until the job is done. Calling this from the main queue would block it, as the job would
        // wait behind its own caller.
        std::promise<void> done;
        main.post([&] {
            work();
            done.set_value();
        });
        auto future = done.get_future();
        test::awaitFuture(future);
    }

    std::shared_ptr<ProviderSnapshotRequest> startRequest() {
        std::shared_ptr<ProviderSnapshotRequest> request;
        // The request is started on the main queue, the same one its executor belongs to, so
        // starting, completing and timing out follow one another there.
        onMain([&] {
            request = ProviderSnapshotRequest::start(main.executor(), runtime.timers(),
                                                     [this](std::optional<ConnectionSnapshot> snapshot) {
                                                         std::lock_guard lock(mutex);
                                                         resumed.push_back(std::move(snapshot));
                                                     });
        });
        return request;
    }
};

// The first answer comes after one second. A second, empty answer and then the passing of the two
// seconds must add nothing, and no timer may be left pending.
TEST_F(SnapshotRequest, FirstAnswerWinsAndALaterOneOrTheTimeoutChangesNothing) {
    auto request = startRequest();
    time->advance(1);
    onMain([&] { request->complete(toBytes(snapshotJSON)); });
    onMain([&] { request->complete(std::nullopt); });
    time->advance(5);
    ASSERT_EQ(resumedCount(), 1u);
    ASSERT_TRUE(resumed[0]);
    EXPECT_EQ(resumed[0]->session, "run-7");
    EXPECT_EQ(resumed[0]->receivedBytes, 10u);
    EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(SnapshotRequest, TimeoutAfterTwoSecondsGivesNoneAndALateAnswerIsIgnored) {
    auto request = startRequest();
    time->advance(1.99);
    // The count is read right after the clock moves, so the test relies on advance returning only
    // once the work of due timers has run.
    EXPECT_EQ(resumedCount(), 0u);
    time->advance(0.01);
    ASSERT_EQ(resumedCount(), 1u);
    EXPECT_FALSE(resumed[0]);
    time->advance(0.5);
    onMain([&] { request->complete(toBytes(snapshotJSON)); });
    EXPECT_EQ(resumedCount(), 1u);
}

// The 2 seconds are real time: a machine that sleeps through them wakes to
// the timeout, though uptime has not moved.
TEST_F(SnapshotRequest, TimeoutCountsTheTimeTheMachineSleeps) {
    // The returned pointer is dropped at once, yet the timeout still has to reach the waiter: the
    // request must not depend on its caller to stay alive.
    startRequest();
    time->suspend(1.5);
    EXPECT_EQ(resumedCount(), 0u);
    time->suspend(0.5);
    ASSERT_EQ(resumedCount(), 1u);
    EXPECT_FALSE(resumed[0]);
}

TEST_F(SnapshotRequest, AnswersThatAreNotSnapshotsGiveNone) {
    // No answer, an empty one, text that is not JSON, and a JSON object with an empty node and no
    // sampledAt. All four give the waiter an empty result without waiting for the timeout.
    const std::optional<Bytes> answers[] = {
        std::nullopt,
        Bytes{},
        toBytes("not json"),
        toBytes(R"({"session":"s","node":"","ready":true,"mode":"full","receivedBytes":1,"sentBytes":2})"),
    };
    for (const auto& answer : answers) {
        auto request = startRequest();
        onMain([&] { request->complete(answer); });
    }
    ASSERT_EQ(resumedCount(), 4u);
    for (const auto& r : resumed) EXPECT_FALSE(r);
    // Moves past the timeouts of all four requests to show that none of them resumes a second
    // time.
    time->advance(2);
    EXPECT_EQ(resumedCount(), 4u);
}

// Whoever takes the continuation owns the only right to resume. A second take gets an empty one,
// and the timeout finds nothing to call. The test never calls the box, so the count stays 0.
TEST_F(SnapshotRequest, TakingTheBoxLeavesNothingForTheTimeout) {
    auto request = startRequest();
    ProviderSnapshotRequest::Continuation box;
    onMain([&] { box = request->takeContinuation(); });
    ASSERT_TRUE(box);
    onMain([&] { EXPECT_FALSE(request->takeContinuation()); });
    time->advance(3);
    EXPECT_EQ(resumedCount(), 0u);
}

// A fake tunnel: records the message and keeps the answer handler for the test.
struct FakeSender {
    std::mutex mutex;
    std::vector<Bytes> messages;
    std::function<void(std::optional<Bytes>)> answer;
    // Makes the sender throw before it records anything, like a tunnel that cannot be reached.
    bool failAtOnce = false;

    // The returned function points back to this object, so the fake must outlive every request
    // that uses it.
    ProviderSnapshotRequest::Sender sender() {
        return [this](const Bytes& message, std::function<void(std::optional<Bytes>)> onAnswer) {
            if (failAtOnce) throw std::runtime_error("tunnel not connected");
            std::lock_guard lock(mutex);
            messages.push_back(message);
            answer = std::move(onAnswer);
        };
    }
    // Message and handler are stored under one lock, so once this is true the message can be read
    // as well.
    bool sent() {
        std::lock_guard lock(mutex);
        return static_cast<bool>(answer);
    }
};

TEST_F(SnapshotRequest, AskSendsTheMessageAndResumesWithTheAnswerFromAnotherThread) {
    FakeSender tunnel;
    // The coroutine runs on the runtime's threads, so the test waits in real time for the send.
    // The virtual clock stands still meanwhile, and the timeout cannot fire early.
    auto asked = test::spawnFuture(main.executor(), ProviderSnapshotRequest::ask(main.executor(), runtime.timers(),
                                                                                 tunnel.sender()));
    ASSERT_TRUE(test::waitUntil([&] { return tunnel.sent(); }));
    EXPECT_EQ(toString(tunnel.messages.at(0)), "connection-snapshot");
    // The answer arrives on a thread of the sender's own.
    std::thread([&] { tunnel.answer(toBytes(snapshotJSON)); }).join();
    const auto snapshot = test::awaitFuture(asked);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->sampledAt, 42.5);
    // Passes the moment of the timeout after the answer has won, with the waiter already finished.
    time->advance(2);
}

TEST_F(SnapshotRequest, AskWithoutAnswerEndsWithNoneAfterTwoSeconds) {
    FakeSender tunnel;
    auto asked = test::spawnFuture(main.executor(), ProviderSnapshotRequest::ask(main.executor(), runtime.timers(),
                                                                                 tunnel.sender()));
    ASSERT_TRUE(test::waitUntil([&] { return tunnel.sent(); }));
    time->advance(1.9);
    // The short real wait gives a premature result time to show. At 1.9 virtual seconds the
    // request must still be open.
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    time->advance(0.1);
    EXPECT_FALSE(test::awaitFuture(asked));
    // The answer after the timeout is dropped without touching the waiter.
    tunnel.answer(toBytes(snapshotJSON));
    // An empty job on the serial queue runs behind anything the late answer posted there, so that
    // work is finished before the fake and the fixture are destroyed.
    onMain([] {});
}

// An exception from the sender must become an empty result, not reach the waiter as an error. The
// clock is moved only after the result is in, so the timeout cannot be what ended the wait.
TEST_F(SnapshotRequest, AskWhoseSendFailsEndsAtOnce) {
    FakeSender tunnel;
    tunnel.failAtOnce = true;
    auto asked = test::spawnFuture(main.executor(), ProviderSnapshotRequest::ask(main.executor(), runtime.timers(),
                                                                                 tunnel.sender()));
    // No virtual time passes.
    EXPECT_FALSE(test::awaitFuture(asked));
    time->advance(2);
}

}  // namespace
}  // namespace qm
