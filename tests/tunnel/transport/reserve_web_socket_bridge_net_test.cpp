/*
 * Runs a real bridge against a fake relay over loopback TLS and checks the bytes it carries and
 * the failures it reports. The fixture owns a virtual clock, a runtime, one serial queue and the
 * bridge, which the tests start and stop only through tasks on that queue. The callbacks given at
 * start store the local socket end and the errors in a mutex-guarded record, and the test thread
 * waits on that record. Tests that go through several entries replace both bridge and record
 * before each new start.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_reserve_relay.hpp"
#include "tests/support/wait.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/reserve_web_socket_bridge.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeReserveRelay;
using test::FakeReserveRelayOptions;

// 43 characters, above the 32 that the last test shows to be enough, so the length check never
// decides a test that uses it.
const std::string ticket = "ticket-0123456789abcdefghijklmnopqrstuvwxyz";

Date realNow() {
    using namespace std::chrono;
    // Rounded down to a whole second: 1000.9 becomes 1000.
    return Date::fromUnix(std::floor(duration<double>(system_clock::now().time_since_epoch()).count()));
}

// Called twice with the same result: once for the authority the bridge trusts and once for a
// foreign one, so the two share a common name and the name alone cannot tell them apart.
test::CertificateOptions authority() {
    test::CertificateOptions options;
    options.commonName = "Quillmere Reserve CA";
    options.isCA = true;
    return options;
}

// What the bridge told its owner.
struct Reports {
    // Guards both fields below: callbacks write them while the test thread reads.
    std::mutex mutex;
    // Holds the bridge's local socket. The number that fd() returns is only borrowed from it, so
    // this record has to outlive every use of that number.
    std::shared_ptr<OwnedSocket> localEnd;
    std::vector<Error> failures;

    // The predicate takes the lock anew on each try and lets it go between tries, so the ready
    // callback can get in. A bridge that never becomes ready ends the test by exception, not with
    // a bad descriptor.
    int fd() {
        if (!test::waitUntil([&] {
                std::lock_guard lock(mutex);
                return localEnd != nullptr;
            })) {
            throw std::runtime_error("the bridge never became ready");
        }
        std::lock_guard lock(mutex);
        return localEnd->get();
    }
    Error failure() {
        // Waits before locking, because count() takes the same non-recursive mutex and would
        // deadlock under it.
        if (!test::waitUntil([&] { return count() > 0; })) throw std::runtime_error("no failure");
        std::lock_guard lock(mutex);
        return failures.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return failures.size();
    }
};

// Reads exactly `size` bytes from a local end, with a bound.
Bytes readExactly(int fd, std::size_t size) {
    // May come back short, on timeout, error or end of stream; the caller's comparison with the
    // expected bytes then fails.
    Bytes out;
    std::vector<std::uint8_t> chunk(65536);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        // Polls in slices of 100 ms so that the deadline is checked even when nothing arrives.
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
        if (!(p.revents & POLLIN)) continue;
        // Asks for no more than is still missing, so later bytes stay in the socket: with 65,000
        // of 65,536 read, at most 536 are requested.
        const auto n = ::read(fd, chunk.data(), std::min(chunk.size(), size - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    }
    return out;
}

void writeAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class ReserveBridgeTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the anchors need the certificate,
    // the runtime the clock, the queue the runtime, and the bridge both queue and anchors.
    test::TestCertificate ca = test::makeSelfSigned(authority());
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(realNow());
    Runtime runtime{2, time};
    SerialQueue queue{runtime, "com.tarnel.ostavpn.transport"};
    const TrustAnchors anchors = TrustAnchors::certificates({ca.der});
    std::shared_ptr<ReserveWebSocketBridge> bridge = ReserveWebSocketBridge::create(queue, {}, anchors);
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();

    void TearDown() override {
        // Stop has to run on the queue, and the queue has to be drained before the runtime that
        // serves it ends.
        queue.post([b = bridge] { b->stop(); });
        test::drainQueue(queue);
        runtime.stop();
    }

    FakeReserveRelayOptions relayOptions(FakeReserveRelayOptions::Open open = FakeReserveRelayOptions::Open::admit) {
        FakeReserveRelayOptions options;
        options.identity = test::ServerIdentity::under(ca, {"127.0.0.1"});
        options.ticket = ticket;
        options.open = open;
        return options;
    }

    void start(const Url& url, const std::string& withTicket = ticket) {
        // Everything is captured by value, since the task may run after this call returned. A late
        // report from a replaced bridge thus lands in its own old record and cannot disturb the
        // next case.
        queue.post([b = bridge, r = reports, url, withTicket] {
            b->start(url, withTicket,
                     [r](std::shared_ptr<OwnedSocket> end) {
                         std::lock_guard lock(r->mutex);
                         r->localEnd = std::move(end);
                     },
                     [r](const Error& error) {
                         std::lock_guard lock(r->mutex);
                         r->failures.push_back(error);
                     });
        });
    }

    // After a failure, further events change nothing.
    void expectOneFailure() {
        test::drainQueue(queue, 3);
        // Gives socket events in real time a chance to arrive; the virtual clock does not cover
        // those.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(reports->count(), 1u);
    }
};

TEST_F(ReserveBridgeTest, RelaysBothWaysWithTheTicketAsBearer) {
    FakeReserveRelay relay(relayOptions());
    start(relay.url());
    const int fd = reports->fd();
    auto session = relay.nextSession();
    // Compares the whole list, so a second Authorization value would fail too.
    EXPECT_EQ(session->authorization(), std::vector<std::string>{"Bearer " + ticket});

    // The relay echoes what it gets: local bytes out and back.
    const Bytes hello = toBytes("inner TLS bytes");
    writeAll(fd, hello);
    EXPECT_EQ(readExactly(fd, hello.size()), hello);

    // The largest message passes whole.
    Bytes largest(ReserveWebSocketBridge::maximumMessage, 0x5a);
    session->sendBinary(largest);
    EXPECT_EQ(readExactly(fd, largest.size()), largest);
    EXPECT_EQ(reports->count(), 0u);

    // Stop closes the WebSocket as "going away", reporting nothing.
    queue.post([b = bridge] {
        // The second call must be harmless, as must the one in TearDown that follows.
        b->stop();
        b->stop();
    });
    EXPECT_EQ(session->waitClientClose(), 1001);
    test::drainQueue(queue);
    EXPECT_EQ(reports->count(), 0u);
}

TEST_F(ReserveBridgeTest, EveryFailureOfTheEntryIsReportedOnceWithItsText) {
    struct Case {
        const char* name;
        std::function<void(test::FakeReserveRelaySession&, int fd)> act;
        std::string_view text;
    };
    // Each case uses either the relay session or the local descriptor. 65,537 is one byte over 64
    // KiB. The last case shuts down only the writing side: the bridge sees end of stream while the
    // descriptor stays open and owned by the record.
    const std::vector<Case> cases = {
        {"text message", [](auto& s, int) { s.sendText("hello"); }, ReserveWebSocketBridge::textMessageText},
        {"65,537 bytes", [](auto& s, int) { s.sendBinary(Bytes(65537, 1)); }, ReserveWebSocketBridge::badMessageText},
        {"empty message", [](auto& s, int) { s.sendBinary({}); }, ReserveWebSocketBridge::badMessageText},
        {"close", [](auto& s, int) { s.close(4000); }, ReserveWebSocketBridge::entryClosedText},
        {"local end closed", [](auto&, int fd) { ::shutdown(fd, SHUT_WR); }, ReserveWebSocketBridge::localClosedText},
    };
    FakeReserveRelay relay(relayOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge = ReserveWebSocketBridge::create(queue, {}, anchors);
        reports = std::make_shared<Reports>();
        start(relay.url());
        const int fd = reports->fd();
        auto session = relay.nextSession();
        c.act(*session, fd);
        const Error failure = reports->failure();
        EXPECT_TRUE(OstaError::isMessage(failure));
        EXPECT_EQ(failure.text(), c.text);
        // A text message is a failure in its own right, as the first case shows, so a bridge still
        // listening would report a second one.
        session->sendText("after the end");
        expectOneFailure();
    }
}

TEST_F(ReserveBridgeTest, OpenCheckEndsAnEntryThatNeverOpens) {
    FakeReserveRelay relay(relayOptions(FakeReserveRelayOptions::Open::stall));
    start(relay.url());
    // The clock may move only once the request has reached the relay; advanced earlier, it could
    // run ahead of the start and the 20 seconds would count from a later moment.
    ASSERT_TRUE(test::waitUntil([&] { return relay.upgradeRequests() == 1; }));
    // 19.9 seconds must report nothing, and the further 0.1 reaches the limit of 20.
    time->advance(19.9);
    test::drainQueue(queue);
    EXPECT_EQ(reports->count(), 0u);
    time->advance(0.1);
    const Error failure = reports->failure();
    EXPECT_TRUE(OstaError::isMessage(failure));
    EXPECT_EQ(failure.text(), ReserveWebSocketBridge::openTimedOutText);
    time->advance(60);
    expectOneFailure();
}

TEST_F(ReserveBridgeTest, RefusedOrUntrustedEntryFailsWithTheNetworkError) {
    {
        FakeReserveRelay relay(relayOptions(FakeReserveRelayOptions::Open::refuse));
        start(relay.url());
        const Error failure = reports->failure();
        EXPECT_TRUE(failure.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::badServerResponse)))
            << failure.text();
        expectOneFailure();
    }
    {
        // A ticket the entry does not know is refused the same way.
        FakeReserveRelay relay(relayOptions());
        bridge = ReserveWebSocketBridge::create(queue, {}, anchors);
        reports = std::make_shared<Reports>();
        // 32 characters pass the bridge's own length check, so this refusal comes from the relay.
        start(relay.url(), std::string(32, 'x'));
        EXPECT_TRUE(reports->failure().is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::badServerResponse)));
    }
    {
        test::TestCertificate foreign = test::makeSelfSigned(authority());
        auto options = relayOptions();
        options.identity = test::ServerIdentity::under(foreign, {"127.0.0.1"});
        FakeReserveRelay relay(options);
        bridge = ReserveWebSocketBridge::create(queue, {}, anchors);
        reports = std::make_shared<Reports>();
        start(relay.url());
        const Error failure = reports->failure();
        EXPECT_TRUE(failure.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::serverCertificateUntrusted)))
            << failure.text();
        // The handshake fails before any HTTP request, so the ticket never leaves for an entry
        // with the wrong certificate.
        EXPECT_EQ(relay.upgradeRequests(), 0u);
    }
}

TEST_F(ReserveBridgeTest, MalformedEntryIsRefusedBeforeAnythingStarts) {
    FakeReserveRelay relay(relayOptions());
    const std::string port = std::to_string(relay.port());
    // The first four pair a good ticket with a wrong scheme or user info in the URL; the last
    // three pair a good URL with a ticket that is one character short, holds a line break that
    // would end the header line, or holds a control character.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"ws://127.0.0.1:" + port + "/v1/reserve", ticket},
        {"https://127.0.0.1:" + port + "/v1/reserve", ticket},
        {"wss://user@127.0.0.1:" + port + "/v1/reserve", ticket},
        {"wss://user:pw@127.0.0.1:" + port + "/v1/reserve", ticket},
        {relay.url().text(), std::string(31, 'x')},
        {relay.url().text(), ticket + "\r\nX-Injected: 1"},
        {relay.url().text(), ticket + "\x01"},
    };
    for (const auto& [url, withTicket] : refused) {
        SCOPED_TRACE(url + " " + withTicket);
        bridge = ReserveWebSocketBridge::create(queue, {}, anchors);
        reports = std::make_shared<Reports>();
        // Each URL listed must parse, since the result is dereferenced unchecked; the refusal is
        // then the bridge's own.
        start(*Url::parse(url), withTicket);
        const Error failure = reports->failure();
        EXPECT_TRUE(OstaError::isPermanent(failure));
        EXPECT_EQ(failure.text(), ReserveWebSocketBridge::badEntryText);
    }
    EXPECT_EQ(relay.upgradeRequests(), 0u);

    // 32 characters are enough.
    auto options = relayOptions();
    options.ticket = std::string(32, 'x');
    FakeReserveRelay exact(options);
    bridge = ReserveWebSocketBridge::create(queue, {}, anchors);
    reports = std::make_shared<Reports>();
    start(exact.url(), std::string(32, 'x'));
    // The wait is the check: it throws if the bridge does not become ready.
    reports->fd();
}

}  // namespace
}  // namespace qm
