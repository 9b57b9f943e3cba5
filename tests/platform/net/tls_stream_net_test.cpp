/*
 * Drives a TlsStream against a FakeNode and checks its handshake, ordering, failures, cancellation
 * and coroutine use. A Client owns a serial queue and the stream made on it; the stream's handlers
 * record states, errors and bytes, which the test thread polls with waitUntil. Work on the stream
 * is mostly posted through onQueue, which blocks until it has run, so lambdas may capture a test's
 * locals by reference. The node's side is played by the test itself: nextSession hands over the
 * connection, which the test then reads, writes or pauses.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/tls_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "devservice/peers/fake_node.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using State = ByteStream::State;

const std::string upgrade = "POST /v1/tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A stream under test with everything it reports, recorded from its queue.
struct Client {
    // Held by reference, so the runtime must outlive the Client. The fixture's runtime does,
    // because a test's locals are gone before the fixture's members are.
    Runtime& runtime;
    SerialQueue queue;
    // Shared because the coroutine helpers below keep their own reference while they are
    // suspended.
    std::shared_ptr<TlsStream> stream;
    // Taken by the handlers when they write the fields below and by the lambdas that poll them
    // from the test thread. Mutable so that reached(), which is const, can lock it.
    mutable std::mutex mutex;
    // The whole history in the order reported, so a state the stream has already left is still
    // found and a repeated one can be counted.
    std::vector<State> states;
    std::optional<Error> lastError;
    std::string received;
    // Overwritten by each read in readAll, so it ends up as the end flag of the last one.
    bool complete = false;

    // The state handler is installed before start() is posted, so the first state, preparing,
    // cannot be missed.
    Client(Runtime& runtime, TlsStreamParameters parameters) : runtime(runtime), queue(runtime, "tls-test") {
        stream = TlsStream::create(queue, std::move(parameters));
        stream->setStateHandler([this](State state, const std::optional<Error>& error) {
            std::lock_guard lock(mutex);
            states.push_back(state);
            // A later state that carries no error leaves the earlier one in place, so the reason
            // of a failure stays readable.
            if (error) lastError = error;
        });
        queue.post([this] { stream->start(); });
    }

    // Runs `work` on the stream's queue and waits for it.
    void onQueue(std::function<void()> work) {
        // The promise and `work` are used by reference from the queue, which holds because this
        // frame waits until set_value has run. Call it only from outside the queue: called on it,
        // the wait would hold up the very task it waits for.
        std::promise<void> done;
        auto future = done.get_future();
        queue.post([&] {
            work();
            done.set_value();
        });
        test::awaitFuture(future);
    }

    // Searches the history rather than the current state, so it also succeeds when the stream has
    // moved on in the meantime.
    bool reached(State state) const {
        return test::waitUntil([&] {
            std::lock_guard lock(mutex);
            return std::find(states.begin(), states.end(), state) != states.end();
        });
    }

    // Keeps reading until the stream ends.
    void readAll() {
        // Asks for at least 1 byte and at most 65536, so 100000 bytes need two reads or more,
        // joined here in the order they arrive.
        stream->receive(1, 65536, [this](std::span<const std::uint8_t> bytes, bool end, const std::optional<Error>& error) {
            std::lock_guard lock(mutex);
            received.append(bytes.begin(), bytes.end());
            if (error) lastError = error;
            complete = end;
            // Posted instead of called directly, because the mutex is still held here and is not
            // recursive: a read that completed at once would lock it a second time.
            if (!end && !error) queue.post([this] { readAll(); });
        });
    }

    // Waits twice: onQueue returns once send() has been called, the future once its completion has
    // reported. An empty result means success, hence EXPECT_FALSE at the caller.
    std::optional<Error> send(const std::string& text) {
        std::promise<std::optional<Error>> result;
        auto future = result.get_future();
        onQueue([&] { stream->send(toBytes(text), [&](const std::optional<Error>& error) { result.set_value(error); }); });
        return test::awaitFuture(future);
    }
};

// Pins the node's own certificate as the only anchor, for the same address it connects to. Tests
// change one field of the result to provoke one particular failure.
TlsStreamParameters parametersFor(const test::FakeNode& node) {
    TlsStreamParameters parameters;
    parameters.host = node.address();
    parameters.port = node.port();
    parameters.serverName = node.address();
    parameters.applicationProtocols = {"http/1.1"};
    parameters.trust = TrustPolicy::pinnedAnchor(node.address(), node.certificate().der);
    return parameters;
}

class TlsStreamTest : public ::testing::Test {
protected:
    Runtime runtime{2};
    // GoogleTest builds a new fixture for each test, so nextSession() never returns a connection
    // left from another test.
    test::FakeNode node{[] {
        test::FakeNodeOptions options;
        options.script = test::FakeNodeScript::manual();
        return options;
    }()};
};

TEST_F(TlsStreamTest, PinnedHandshakeThenBytesBothWays) {
    Client client(runtime, parametersFor(node));
    ASSERT_TRUE(client.reached(State::ready));
    EXPECT_EQ(client.states.front(), State::preparing);
    client.onQueue([&] {
        EXPECT_EQ(client.stream->negotiatedProtocol(), "http/1.1");
        // An ASSERT in this lambda leaves only the lambda; the test body after onQueue would still
        // run.
        ASSERT_TRUE(client.stream->trustDecision());
        EXPECT_TRUE(client.stream->trustDecision()->trusted);
        client.readAll();
    });
    EXPECT_FALSE(client.send(upgrade));
    auto session = node.nextSession();
    EXPECT_EQ(session->request(), upgrade);
    // No SNI for an address, even when it is given as the server name.
    EXPECT_FALSE(session->serverName());
    EXPECT_EQ(session->offeredProtocols(), std::vector<std::string>{"http/1.1"});

    // Larger than one read's limit of 65536, so the text arrives whole only if readAll keeps
    // going.
    session->write(std::string(100000, 'x'));
    // An orderly close must show up as the end flag without an error, which the last check of this
    // test relies on.
    session->close();
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(client.mutex);
        return client.complete;
    }));
    EXPECT_EQ(client.received, std::string(100000, 'x'));
    EXPECT_FALSE(client.lastError);
}

TEST_F(TlsStreamTest, ServerNameIsSentForADomainAndQueuedSendsArriveInOrder) {
    auto parameters = parametersFor(node);
    parameters.serverName = "node.quillmere.test";
    Client client(runtime, parameters);
    // Sends made before the handshake ends wait for it.
    std::vector<int> completed;
    std::string expected = upgrade;
    client.onQueue([&] {
        client.stream->send(toBytes(upgrade), [&](const auto& error) { EXPECT_FALSE(error); completed.push_back(0); });
        // The index goes into the packet as one byte. 200 still fits, so no two packets are built
        // from the same value and a swap would be noticed.
        for (int i = 1; i <= 200; ++i) {
            const Bytes frame = test::FakeNode::frame(test::FakeNode::ipPacket(1000, static_cast<std::uint8_t>(i)));
            expected.append(frame.begin(), frame.end());
            client.stream->send(frame, [&, i](const auto& error) {
                EXPECT_FALSE(error);
                completed.push_back(i);
            });
        }
    });
    auto session = node.nextSession();
    // Takes the upgrade request off the connection first, as the frames follow it in the byte
    // stream.
    session->request();
    EXPECT_EQ(session->serverName(), "node.quillmere.test");
    for (int i = 1; i <= 200; ++i) {
        EXPECT_EQ(session->nextFrame(), test::FakeNode::ipPacket(1000, static_cast<std::uint8_t>(i)));
    }
    // The node may have all the frames before the last completion has run here, so the count is
    // polled: 1 upgrade and 200 frames make 201.
    ASSERT_TRUE(test::waitUntil([&] {
        std::size_t count = 0;
        client.onQueue([&] { count = completed.size(); });
        return count == 201;
    }));
    client.onQueue([&] {
        for (int i = 0; i <= 200; ++i) EXPECT_EQ(completed[static_cast<std::size_t>(i)], i);
    });
}

TEST_F(TlsStreamTest, HandshakeFailuresSayWhy) {
    // A certificate other than the pinned one: refused by the check.
    auto wrongPin = parametersFor(node);
    test::CertificateOptions other;
    // The same address as the node's, so the refusal comes from the certificate itself and not
    // from a host that does not match.
    other.ipAddresses = {"127.0.0.1"};
    wrongPin.trust = TrustPolicy::pinnedAnchor("127.0.0.1", test::makeSelfSigned(other).der);
    Client refused(runtime, wrongPin);
    ASSERT_TRUE(refused.reached(State::failed));
    refused.onQueue([&] {
        ASSERT_TRUE(refused.stream->trustDecision());
        EXPECT_FALSE(refused.stream->trustDecision()->trusted);
    });
    EXPECT_EQ(refused.lastError->code(), static_cast<std::int64_t>(NetCode::serverCertificateUntrusted));

    // A server that offers nothing newer than TLS 1.2.
    test::FakeNodeOptions oldOptions;
    // The trust parameters for this node are correct, so only the protocol version can end the
    // handshake.
    oldOptions.tls12Only = true;
    test::FakeNode oldNode(oldOptions);
    Client old(runtime, parametersFor(oldNode));
    ASSERT_TRUE(old.reached(State::failed));
    EXPECT_EQ(old.lastError->code(), static_cast<std::int64_t>(NetCode::secureConnectionFailed));
    // The handshake ends before a certificate is judged, so there is no decision at all, unlike
    // the refused one above.
    old.onQueue([&] { EXPECT_FALSE(old.stream->trustDecision()); });

    // Nobody listening.
    std::uint16_t closedPort;
    {
        // Port 0 makes the system choose a free port. The acceptor closes at the end of the block,
        // which leaves a port number that nobody listens on.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = acceptor.local_endpoint().port();
    }
    auto nowhere = parametersFor(node);
    nowhere.port = closedPort;
    Client unreachable(runtime, nowhere);
    ASSERT_TRUE(unreachable.reached(State::failed));
    EXPECT_EQ(unreachable.lastError->code(), static_cast<std::int64_t>(NetCode::cannotConnectToHost));
}

TEST_F(TlsStreamTest, CancelEndsPendingWorkWithCancellation) {
    test::FakeNodeOptions options;
    options.script = test::FakeNodeScript::manual();
    // A small receive buffer on the node, together with paused reading, fills up early and holds
    // the client's writes back.
    options.receiveBufferSize = 4096;
    test::FakeNode slowNode(options);
    Client client(runtime, parametersFor(slowNode));
    ASSERT_TRUE(client.reached(State::ready));
    auto session = slowNode.nextSession();
    session->pauseReading();

    std::vector<std::optional<Error>> sends;
    std::optional<Error> receiveError;
    int receives = 0;
    client.onQueue([&] {
        client.stream->receive(1, 65536, [&](auto, bool, const std::optional<Error>& error) {
            ++receives;
            receiveError = error;
        });
        // Far more than the paused peer's buffers take: the first write stays open.
        for (int i = 0; i < 4; ++i) {
            // Each send is 4 << 20 = 4194304 bytes, so the four together are 16 MiB.
            client.stream->send(Bytes(4 << 20, 1), [&](const std::optional<Error>& error) { sends.push_back(error); });
        }
    });
    // A task of its own, so the receive and all four sends are already pending when the
    // cancellation comes.
    client.onQueue([&] { client.stream->cancel(); });
    ASSERT_TRUE(test::waitUntil([&] {
        bool done = false;
        // Each pending operation has to complete, the queued sends as well as the one being
        // written, and the receive exactly once.
        client.onQueue([&] { done = sends.size() == 4 && receives == 1; });
        return done;
    }));
    client.onQueue([&] {
        for (const auto& error : sends) EXPECT_TRUE(error && error->isCancellation());
        EXPECT_TRUE(receiveError && receiveError->isCancellation());
        EXPECT_EQ(client.stream->state(), State::cancelled);
        // After the end, a send still completes, at once.
        bool late = false;
        // `late` is checked right after the call, so the completion has to run inside send() and
        // not in a later task.
        client.stream->send(Bytes{1}, [&](const std::optional<Error>& error) { late = error && error->isCancellation(); });
        EXPECT_TRUE(late);
        // A second cancel must not report the state again; the count of 1 below checks this.
        client.stream->cancel();
    });
    EXPECT_EQ(std::count(client.states.begin(), client.states.end(), State::cancelled), 1);
}

TEST_F(TlsStreamTest, PathLossReachesTheViabilityHandler) {
    Client client(runtime, parametersFor(node));
    ASSERT_TRUE(client.reached(State::ready));
    std::promise<bool> viable;
    auto future = viable.get_future();
    client.onQueue([&] { client.stream->setViabilityHandler([&](bool value) { viable.set_value(value); }); });
    // Called straight from the test thread, unlike the other calls. The handler was set through
    // onQueue, so it is in place by now, and the future carries its value back.
    client.stream->pathLost();
    EXPECT_FALSE(test::awaitFuture(future));
}

// Coroutines are free functions: a capturing lambda coroutine would outlive
// its captures.
boost::asio::awaitable<std::string> sendThenRead(std::shared_ptr<TlsStream> stream, std::string text,
                                                 std::size_t expected) {
    // The parameters are taken by value, so they live in the coroutine's frame across each
    // suspension.
    co_await stream->asyncSend(toBytes(text), boost::asio::use_awaitable);
    // `expected` is the least number of bytes to wait for. With 7 for "welcome", a first piece
    // such as "wel" does not end the read.
    auto [bytes, complete] = co_await stream->asyncReceive(expected, 65536, boost::asio::use_awaitable);
    co_return std::string(bytes.begin(), bytes.end());
}

// 0: bytes arrived first, 1: the time-out won.
boost::asio::awaitable<int> readOrTimeOut(std::shared_ptr<TlsStream> stream, TimerService& timers, double seconds) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator cancels the loser and resumes once both have ended. The variant's index follows
    // the order of the operands: 0 for the read, 1 for the sleep.
    auto winner = co_await (stream->asyncReceive(1, 65536, boost::asio::use_awaitable) || sleepFor(timers, seconds));
    co_return static_cast<int>(winner.index());
}

// Returns nothing: a failed send leaves as an exception, which the spawned future passes on to the
// test.
boost::asio::awaitable<void> sendOnly(std::shared_ptr<TlsStream> stream, std::string text) {
    co_await stream->asyncSend(toBytes(text), boost::asio::use_awaitable);
}

TEST_F(TlsStreamTest, CoroutinesAwaitTheStreamAndALostRaceCancelsIt) {
    Client client(runtime, parametersFor(node));
    ASSERT_TRUE(client.reached(State::ready));
    // Spawned on the client's own queue, so the coroutine uses the stream from where its other
    // work runs.
    auto answer = test::spawnFuture(client.queue.executor(), sendThenRead(client.stream, upgrade, 7));
    auto session = node.nextSession();
    EXPECT_EQ(session->request(), upgrade);
    session->write("welcome");
    EXPECT_EQ(test::awaitFuture(answer), "welcome");

    // A read that loses to its time-out cancels the stream: half a read
    // cannot be dropped.
    auto raced = test::spawnFuture(client.queue.executor(), readOrTimeOut(client.stream, runtime.timers(), 0.05));
    // The node writes nothing after "welcome", so the read cannot finish and the 0.05 second sleep
    // wins.
    EXPECT_EQ(test::awaitFuture(raced), 1);
    ASSERT_TRUE(client.reached(State::cancelled));

    // An operation on the ended stream throws its cancellation.
    auto late = test::spawnFuture(client.queue.executor(), sendOnly(client.stream, "late"));
    try {
        test::awaitFuture(late);
        // Reached only if the future did not throw; without it a send that succeeded would pass
        // unnoticed.
        ADD_FAILURE() << "a send on a cancelled stream succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.isCancellation());
    }
}

}  // namespace
}  // namespace qm
