/*
 * Drives HttpsClient against a fake HTTPS server and checks what a caller gets back: a response, a
 * distinct error code or a bounded read. The fixture builds requests that trust its listener's own
 * certificate, spawns the exchange on a two-thread runtime and turns the future into either a
 * response or an error. Sockets run in real time, while time-outs run on a virtual clock that the
 * tests advance by hand. A test therefore sets its route first, starts the exchange, waits until
 * the server has read the request and only then moves the clock. The server's list of requests
 * grows over a whole test, so counts are totals and not per send.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "platform/core/error.hpp"
#include "platform/net/https_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using test::FakeReply;

// Both outcomes of a send, for tests that look at either.
struct Outcome {
    std::optional<HttpsResponse> response;
    std::optional<Error> error;
};

// Only an Error becomes an outcome; another kind of exception passes through and fails the test.
// Exactly one of the two members is set, which is why tests may print `error->text()` once they
// find `response` empty.
Outcome outcomeOf(std::future<HttpsResponse>& future) {
    try {
        return {test::awaitFuture(future), std::nullopt};
    } catch (const Error& e) {
        return {std::nullopt, e};
    }
}

// Races the exchange against a sleep. The `||` operator takes the first side that succeeds,
// cancels the other and waits for it to end, so the loser is no longer running when this returns.
// A side that throws does not win: the race then goes on until the other side is done.
boost::asio::awaitable<HttpsResponse> sendWithin(const HttpsClient& client, HttpsRequest request,
                                                 TimerService& timers, double seconds) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto result = co_await (client.send(std::move(request)) || sleepFor(timers, seconds));
    // Index 1 is the sleep's place in the variant. The domain "test" lets the caller tell this end
    // from an error thrown by the client.
    if (result.index() == 1) throw Error("test", 1, "the sleep won");
    co_return std::get<0>(std::move(result));
}

class HttpsClientTest : public ::testing::Test {
protected:
    // The order of these members matters: the runtime is built on the clock and the client on the
    // runtime, and since destruction runs backwards, each outlives what was built on it.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    HttpsClient client{runtime};
    test::FakeControlPlane plane;
    test::FakeControlPlane::Listener& entry = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));

    HttpsRequest request(const std::string& path) const {
        HttpsRequest r(*Url::parse(entry.url(path)));
        // The listener's certificate is self-signed and chains to nothing the system trusts, so
        // without this pin the exchange would fail before a request is sent.
        r.trust = TrustPolicy::pinnedAnchor("127.0.0.1", entry.identity().leafDer);
        return r;
    }
    // Returns at once, so that a test can watch the server or move the clock while the exchange is
    // under way; send() below blocks until the outcome is there.
    std::future<HttpsResponse> start(HttpsRequest r) { return test::spawnFuture(runtime.executor(), client.send(std::move(r))); }
    Outcome send(HttpsRequest r) {
        auto future = start(std::move(r));
        return outcomeOf(future);
    }
    // Waits (real time) until the server has read `count` requests.
    void awaitArrivals(std::size_t count) {
        // `count` is the total since the test began. An ASSERT in a helper leaves only the helper:
        // if the wait runs out, the test is marked as failed but its body carries on.
        ASSERT_TRUE(test::waitUntil([&] { return plane.requests().size() >= count; }));
    }
};

TEST_F(HttpsClientTest, SendsExactlyTheRequestAndReturnsTheAnswer) {
    plane.route("/v1/access/config", FakeReply::json(R"({"ok":true})"));
    auto get = request("/v1/access/config?a=b%20c");
    get.headers = {{"X-Quillmere-Address-Pool", "2"}, {"Authorization", "Bearer "}};
    auto outcome = send(get);
    ASSERT_TRUE(outcome.response) << outcome.error->text();
    EXPECT_TRUE(outcome.response->isHTTP);
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.response->body, R"({"ok":true})");
    EXPECT_EQ(outcome.response->header("content-type"), "application/json");

    auto post = request("/v1/access/full-tunnel");
    post.method = "POST";
    post.body = R"({"enabled":true})";
    post.headers = {{"Content-Type", "application/json"}};
    send(post);

    const auto seen = plane.requests();
    // Stops the test before the indexing below, which needs both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/access/config?a=b%20c");
    // The whole list is compared, so a header that the client added of its own accord would fail
    // the test.
    const test::FakeHeaders expectedGet = {
        {"Host", entry.authority()}, {"X-Quillmere-Address-Pool", "2"}, {"Authorization", "Bearer"}};  // trailing blanks are no part of a header value
    EXPECT_EQ(seen[0].headers, expectedGet);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, R"({"enabled":true})");
    // The test sets no length; the client works it out from the body: 10 characters up to the end
    // of `"enabled"`, a colon, 4 for `true` and the closing brace make 16.
    EXPECT_EQ(seen[1].header("Content-Length"), "16");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

TEST_F(HttpsClientTest, RedirectIsTheAnswerAndIsNotFollowed) {
    plane.route("/moved", FakeReply::redirect(entry.url("/elsewhere")));
    // The target has an answer too, so a client that did follow would show up by its status and by
    // a second request.
    plane.route("/elsewhere", FakeReply::json("{}"));
    auto outcome = send(request("/moved"));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, 302);
    EXPECT_EQ(outcome.response->header("Location"), entry.url("/elsewhere"));
    EXPECT_EQ(outcome.response->body, R"({"moved":true})");
    EXPECT_EQ(plane.requests().size(), 1u);
}

TEST_F(HttpsClientTest, BodyCapHoldsWithAndWithoutContentLength) {
    struct Case {
        std::size_t bodyBytes;
        bool chunked;
        std::size_t cap;
        bool tooLarge;
    };
    // The cap is inclusive: 40,000 bytes pass under a cap of 40,000 and 40,001 do not. A cap of 0
    // admits an empty body and refuses a single byte. The chunked rows announce no length, so
    // there the excess can only be noticed while reading.
    const Case cases[] = {
        {39'999, false, 39'999, false}, {40'000, false, 39'999, true},  {40'000, false, 40'000, false},
        {40'001, false, 40'000, true},  {16'384, true, 16'384, false},  {16'385, true, 16'384, true},
        {200'000, true, 16'384, true},  {0, false, 0, false},           {1, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bodyBytes << " bytes, cap " << c.cap << (c.chunked ? ", chunked" : ""));
        // A status other than 200 shows as well that an error answer keeps its status and body,
        // even when the cap cuts the body short.
        FakeReply reply = FakeReply::ofSize(c.bodyBytes, 503);
        reply.chunked = c.chunked;
        plane.route("/body", reply);
        auto r = request("/body");
        r.maxBodyBytes = c.cap;
        auto outcome = send(r);
        ASSERT_TRUE(outcome.response) << outcome.error->text();
        EXPECT_EQ(outcome.response->status, 503);
        EXPECT_EQ(outcome.response->bodyTooLarge, c.tooLarge);
        // Too large a body is a response with a flag, not an error. How much of it is kept is left
        // open, as long as it stays within the cap.
        EXPECT_LE(outcome.response->body.size(), c.cap);
        if (!c.tooLarge) {
            EXPECT_EQ(outcome.response->body.size(), c.bodyBytes);
        }
    }
}

TEST_F(HttpsClientTest, AnswersThatAreNoHttpAndClosedConnections) {
    plane.route("/junk", FakeReply::notHTTP());
    plane.route("/closed", FakeReply::closeWithoutAnswer());
    auto junk = send(request("/junk"));
    // Bytes that are no HTTP still count as a response, with status 0, whereas a connection closed
    // without an answer is an error.
    ASSERT_TRUE(junk.response);
    EXPECT_FALSE(junk.response->isHTTP);
    EXPECT_EQ(junk.response->status, 0);

    auto closed = send(request("/closed"));
    ASSERT_TRUE(closed.error);
    EXPECT_TRUE(closed.error->is(ErrorDomain::net, static_cast<int>(NetCode::networkConnectionLost)));
}

// A hostile server streams framing that never ends. The client must stop after
// a bounded read: the server's stream (64 MiB, then it closes) is far beyond
// what may be buffered, so a client that buffers it all sees the close.
TEST_F(HttpsClientTest, EndlessFramingEndsInABoundedRead) {
    // Rows that begin with this have a complete header, so the client knows the status before the
    // framing runs away. The other rows never reach the end of a final header and come back as no
    // HTTP.
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string informational;
    // Each interim answer is 25 bytes long and complete in itself, so the repeated unit has 1,600
    // bytes. A limit on a single header would never trip here; only one on their sum does.
    for (int i = 0; i < 64; ++i) informational += "HTTP/1.1 100 Continue\r\n\r\n";
    struct Case {
        const char* name;
        FakeReply reply;
        bool isHTTP;
    };
    const Case cases[] = {
        {"chunk extension", FakeReply::endlessFraming(chunkedHead + "5;ext=", "a"), true},
        {"trailer", FakeReply::endlessFraming(chunkedHead + "2\r\n{}\r\n0\r\nX-Trailer: ", "b"), true},
        {"trailer fields", FakeReply::endlessFraming(chunkedHead + "0\r\n", "X-T: 1\r\n"), true},
        {"header field", FakeReply::endlessFraming("HTTP/1.1 200 OK\r\nX-Long: ", "c"), false},
        {"header fields", FakeReply::endlessFraming("HTTP/1.1 200 OK\r\n", "X-H: 1\r\n"), false},
        {"informational answers", FakeReply::endlessFraming("", informational), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plane.route("/endless", c.reply);
        auto outcome = send(request("/endless"));
        ASSERT_TRUE(outcome.response) << outcome.error->text();
        EXPECT_EQ(outcome.response->isHTTP, c.isHTTP);
        if (c.isHTTP) {
            EXPECT_EQ(outcome.response->status, 200);
            // The flag covers framing as well as content: in the "trailer" row the body is just
            // `{}`, two bytes, and the answer still counts as too large.
            EXPECT_TRUE(outcome.response->bodyTooLarge);
        }
    }
}

TEST_F(HttpsClientTest, TimeOutsRunInVirtualTime) {
    struct Case {
        const char* name;
        FakeReply reply;
        double idle;
        double total;
        double firesAt;
    };
    // `firesAt` is the smaller of the two limits: 8 out of 8 and 10, 2.5 out of 50 and 2.5, 0.15
    // out of 4 and 0.15.
    const Case cases[] = {
        {"idle, no answer", FakeReply::stall(), 8, 10, 8},
        {"total shorter than idle", FakeReply::stall(), 50, 2.5, 2.5},
        {"fraction of a second", FakeReply::stall(), 4, 0.15, 0.15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plane.route("/slow", c.reply);
        // Requests add up over the rows, so each row waits for one more than it found.
        const std::size_t before = plane.requests().size();
        auto r = request("/slow");
        r.idleTimeout = c.idle;
        r.totalTimeout = c.total;
        auto future = start(r);
        awaitArrivals(before + 1);
        // Stops 0.02 s short of the limit; the second step of 0.04 s lands 0.02 s past it. For a
        // limit of 8 that is 7.98 and then 8.02. The arrival is awaited first so that the time-out
        // strikes an exchange waiting for its answer, not one still connecting.
        time->advance(c.firesAt - 0.02);
        // These 50 ms are real time: a time-out that fired too early gets the chance to show up
        // from the runtime's threads.
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        time->advance(0.04);
        auto outcome = outcomeOf(future);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(ErrorDomain::net, static_cast<int>(NetCode::timedOut))) << outcome.error->text();
    }
}

TEST_F(HttpsClientTest, IdleTimeOutCoversAStalledBody) {
    plane.route("/slow", FakeReply::stallInBody(std::string(1000, 'x'), 100));
    auto r = request("/slow");
    r.idleTimeout = 1.8;
    r.totalTimeout = 600;
    auto future = start(r);
    awaitArrivals(1);
    // The header and the first bytes arrive in real time and restart the idle
    // time-out; the clock moves in small steps and gives them time to come.
    // Whenever they came, the idle time-out runs out long before the total one
    // (a slow machine only makes the bytes come later on the virtual clock).
    const double started = time->uptime();
    // Each round allows 20 ms of real time and then moves the clock by 0.5 s. Without new bytes,
    // the limit of 1.8 s is passed at the fourth step, at 2.0 s. The bound of 300 s ends the loop
    // if the time-out never comes.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           time->uptime() - started < r.totalTimeout / 2) {
        time->advance(0.5);
    }
    // Both time-outs report the same code, so only the elapsed virtual time tells them apart:
    // below 300 s the total one of 600 s cannot have fired.
    EXPECT_LT(time->uptime() - started, r.totalTimeout / 2);
    auto outcome = outcomeOf(future);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(ErrorDomain::net, static_cast<int>(NetCode::timedOut)));
}

TEST_F(HttpsClientTest, CancellingTheCallerEndsTheExchangeAtOnce) {
    plane.route("/slow", FakeReply::stall());
    boost::asio::cancellation_signal signal;
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    // The caller and its cancellation signal live on one strand, as Asio asks.
    auto strand = boost::asio::make_strand(runtime.executor());
    boost::asio::co_spawn(strand, client.send(request("/slow")),
                          boost::asio::bind_cancellation_slot(signal.slot(), [promise](std::exception_ptr e, HttpsResponse) {
                              if (e) {
                                  promise->set_exception(e);
                              } else {
                                  promise->set_value();
                              }
                          }));
    awaitArrivals(1);
    // Emitting from the test's thread could collide with the coroutine while it installs its
    // cancellation handlers. `signal` is a local captured by reference, so the test has to wait
    // for the end of the exchange below before it goes on.
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    try {
        test::awaitFuture(future);
        FAIL() << "the exchange was not cancelled";
    } catch (const Error& e) {
        EXPECT_TRUE(e.isCancellation());
    }

    // The same through the awaitable operators: the sleep wins and the
    // exchange is cancelled with it.
    auto raced = test::spawnFuture(runtime.executor(), sendWithin(client, request("/slow"), runtime.timers(), 1));
    awaitArrivals(2);
    // Both branches start at once, on other threads: the clock moves only once
    // the sleep's timer is set beside the exchange's idle and total time-outs.
    ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() == 3; }));
    time->advance(1);
    try {
        test::awaitFuture(raced);
        FAIL() << "the stalled exchange answered";
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), "test");
    }
    // The exchange that lost the race must have removed its idle and total timers by the time the
    // race returns.
    EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(HttpsClientTest, TrustPolicyDecidesAndItsRefusalIsDistinct) {
    plane.route("/x", FakeReply::json("{}"));
    auto pinned = send(request("/x"));
    ASSERT_TRUE(pinned.response);

    auto other = request("/x");
    // The host is the right one and only the certificate differs, so the refusal can come from
    // nothing but the pin.
    other.trust = TrustPolicy::pinnedAnchor("127.0.0.1", test::makeSelfSigned({}).der);
    auto refused = send(other);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->is(ErrorDomain::net, static_cast<int>(NetCode::serverCertificateUntrusted)))
        << refused.error->text();

    // No policy given: the system's trust, which knows nothing of this certificate.
    auto system = request("/x");
    system.trust.reset();
    auto untrusted = send(system);
    ASSERT_TRUE(untrusted.error);
    EXPECT_EQ(untrusted.error->code(), static_cast<int>(NetCode::serverCertificateUntrusted));
    // Only the first exchange got as far as a request; both refusals came before the server had
    // one to read.
    EXPECT_EQ(plane.requests().size(), 1u);
}

TEST_F(HttpsClientTest, ClientCertificateRequestIsAnsweredOrRefused) {
    test::ListenOptions asks;
    asks.requestClientCertificate = true;
    // This listener has its own address and certificate, so the request below needs its own pin
    // and cannot come from the fixture's helper.
    auto& asking = plane.listen("127.0.0.2", test::ServerIdentity::selfSigned({"127.0.0.2"}), asks);
    plane.route("/x", FakeReply::json("{}"));
    HttpsRequest r(*Url::parse(asking.url("/x")));
    r.trust = TrustPolicy::pinnedAnchor("127.0.0.2", asking.identity().leafDer);
    auto answered = send(r);
    ASSERT_TRUE(answered.response) << answered.error->text();
    EXPECT_EQ(answered.response->status, 200);

    // Without this flag the exchange goes through although `r` names no client certificate. With
    // it, the server's asking alone ends the exchange before a request arrives.
    r.refuseClientCertificateRequest = true;
    auto refused = send(r);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), static_cast<int>(NetCode::clientCertificateRequired));
    EXPECT_EQ(plane.requests().size(), 1u);
}

TEST_F(HttpsClientTest, RequestsThatCannotBeMadeFailWithTheirCode) {
    // A port nobody listens on.
    std::uint16_t closedPort;
    {
        boost::asio::io_context io;
        // Port 0 lets the system choose a free port. Leaving the block closes the acceptor, so a
        // later connection to that port is refused.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closedPort = probe.local_endpoint().port();
    }
    HttpsRequest refused(*Url::parse("https://127.0.0.1:" + std::to_string(closedPort) + "/"));
    // Both this URL and the next one parse, so it is the client that has to turn down the scheme
    // and the empty host.
    HttpsRequest plain(*Url::parse("http://127.0.0.1/"));
    HttpsRequest noHost(*Url::parse("https:///path"));
    HttpsRequest injected = request("/x");
    // On the wire the line break would end the header and start a second one, so the client
    // refuses the whole request.
    injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    struct Case {
        const char* name;
        HttpsRequest request;
        NetCode code;
    };
    const Case cases[] = {
        {"connection refused", refused, NetCode::cannotConnectToHost},
        {"http URL", plain, NetCode::unsupportedURL},
        {"no host", noHost, NetCode::unsupportedURL},
        {"line break in a header", injected, NetCode::badURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = send(c.request);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(ErrorDomain::net, static_cast<int>(c.code))) << outcome.error->text();
    }
    // This counts above all for the header with the line break, the one row aimed at the fixture's
    // listener.
    EXPECT_TRUE(plane.requests().empty());
}

}  // namespace
}  // namespace qm
