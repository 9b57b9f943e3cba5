/*
 * Drives a tunnel transport through a fake relay to a fake node and checks the welcome, the packet
 * flow, the close and the failure texts. The fixture hooks the transport's callbacks to a shared
 * Events record before a test connects. Callbacks write that record under its mutex while the test
 * thread polls it, so reads take the same lock. A test then either picks up the sessions seen by
 * the relay and the node or waits for the first failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_reserve_relay.hpp"
#include "tests/support/wait.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/reserve_web_socket_bridge.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
// The relay is set up with this value and connect sends it by default, so the two sides agree
// unless a test passes another.
const std::string ticket = "ticket-0123456789abcdefghijklmnopqrstuvwxyz";

// Drops the fraction of a second: 12.9 s after the epoch becomes 12.
Date realNow() {
    using namespace std::chrono;
    return Date::fromUnix(std::floor(duration<double>(system_clock::now().time_since_epoch()).count()));
}

// The one certificate plays two parts: it signs the relay's identity and is the trust anchor given
// to the transport.
test::CertificateOptions authority() {
    test::CertificateOptions options;
    options.commonName = "Quillmere Reserve CA";
    options.isCA = true;
    return options;
}

struct Events {
    std::mutex mutex;
    int welcomes = 0;
    std::vector<std::string> addresses;
    std::vector<Bytes> packets;
    std::vector<Error> failures;
    std::vector<std::string> diagnostics;

    // The result is returned by value and is built before the lock is released, so callers get a
    // copy they can read freely. The mutex is not recursive: f must not call locked again.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }
};

// The pinned TLS tunnel through the fake reserve entry to the fake node.
class ReserveTransportTest : public ::testing::Test {
protected:
    test::TestCertificate ca = test::makeSelfSigned(authority());
    // Declared before the runtime, which takes it in its initializer; the transport in turn needs
    // both the runtime and the certificate above.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(realNow());
    Runtime runtime{2, time};
    test::FakeNode node;
    std::unique_ptr<test::FakeReserveRelay> relay;
    std::shared_ptr<TunnelTransport> transport =
        TunnelTransport::create(runtime, {}, {}, TrustAnchors::certificates({ca.der}));
    std::shared_ptr<Events> events = std::make_shared<Events>();

    void SetUp() override {
        test::FakeReserveRelayOptions options;
        options.identity = test::ServerIdentity::under(ca, {"127.0.0.1"});
        options.ticket = ticket;
        // The relay gets the node's address and port here, so the node must exist before the relay
        // is built.
        options.targetAddress = node.address();
        options.targetPort = node.port();
        relay = std::make_unique<test::FakeReserveRelay>(options);
        // Callbacks hold their own reference to the record instead of the fixture, so a late one
        // still has somewhere to write.
        auto e = events;
        transport->onDiagnostic = [e](const std::string& line) { e->locked([&] { e->diagnostics.push_back(line); }); };
        transport->onWelcome = [e](const TunnelWelcome&) { e->locked([&] { ++e->welcomes; }); };
        transport->onRemoteAddress = [e](const std::string& address) {
            e->locked([&] { e->addresses.push_back(address); });
        };
        transport->onPolicy = [](const TunnelPolicyUpdate&) {};
        transport->onSentBytes = [](std::int64_t) {};
        transport->onPacket = [e](Bytes packet) { e->locked([&] { e->packets.push_back(std::move(packet)); }); };
        transport->onFailure = [e](const Error& error) { e->locked([&] { e->failures.push_back(error); }); };
    }
    // The transport stops and its queue drains while the relay and the runtime still exist; the
    // runtime goes last. A test may have stopped the transport already, so stop must bear a second
    // call.
    void TearDown() override {
        transport->stop();
        test::drainQueue(transport->queue());
        relay.reset();
        runtime.stop();
    }

    // No node port is passed: the relay knows its target from SetUp. The node's certificate goes
    // in directly, apart from the trust anchors.
    void connect(const std::string& withTicket = ticket) {
        transport->connectThroughReserve(relay->url(), withTicket, node.address(), node.certificate().der, token);
    }
    // Waits for the first failure and throws if none comes, which fails the test. Failures are
    // only ever appended, so front() stays valid between the two locks.
    Error failure() {
        if (!test::waitUntil([&] { return events->locked([&] { return !events->failures.empty(); }); })) {
            throw std::runtime_error("no failure");
        }
        return events->locked([&] { return events->failures.front(); });
    }
};

TEST_F(ReserveTransportTest, WelcomedTunnelCarriesPacketsBothWaysThroughTheEntry) {
    connect();
    auto relaySession = relay->nextSession();
    auto nodeSession = node.nextSession();
    const std::string request = nodeSession->request();
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nX-Osta-Reserve-Ticket: " + ticket + "\r\n"), std::string::npos);
    EXPECT_FALSE(nodeSession->serverName());
    // Waiting for the welcome first matters for the next check, as front() on an empty list is
    // undefined.
    ASSERT_TRUE(test::waitUntil([&] { return events->locked([&] { return events->welcomes == 1; }); }));
    EXPECT_EQ(events->locked([&] { return events->diagnostics.front(); }), "reserve WSS ready; starting pinned inner TLS");
    // The entry's address: the connection that leaves the machine (the TLS
    // to the node runs over a local socket).
    EXPECT_EQ(events->locked([&] { return events->addresses; }), std::vector<std::string>{"127.0.0.1"});

    const Bytes packet = test::FakeNode::ipPacket(1280, 7);
    // One call carries the same packet twice, so two arrivals are expected, not one.
    transport->send({packet, packet}, [](const std::optional<Error>&) {});
    ASSERT_TRUE(test::waitUntil([&] { return events->locked([&] { return events->packets.size() == 2; }); }));
    EXPECT_EQ(events->locked([&] { return events->packets[0]; }), packet);
    // A batch takes the same way through the bridge.
    TunnelPacketBatch batch;
    // Size and second argument differ from the earlier packets, so the third arrival cannot be
    // mistaken for a repeat of them.
    batch.add(test::FakeNode::ipPacket(100, 8));
    transport->sendBatch(std::move(batch), [](const std::optional<Error>&) {});
    ASSERT_TRUE(test::waitUntil([&] { return events->locked([&] { return events->packets.size() == 3; }); }));
    EXPECT_EQ(events->locked([&] { return events->packets[2]; }), test::FakeNode::ipPacket(100, 8));

    std::promise<std::string> name;
    // The answer comes through a callback that refers to a local promise; get() keeps the promise
    // alive until it has been set.
    transport->transportName([&](std::string n) { name.set_value(n); });
    EXPECT_EQ(name.get_future().get(), "tls");
    std::promise<std::int64_t> parts;
    transport->metrics([&](auto metrics) { parts.set_value(metrics["active_transports"]); });
    EXPECT_EQ(parts.get_future().get(), 2);  // the bridge and the stream

    transport->stop();
    EXPECT_EQ(relaySession->waitClientClose(), ReserveWebSocketBridge::goingAway);
    EXPECT_TRUE(nodeSession->waitClientClosed());
    // Lets work queued by the stop run first, so that a failure wrongly reported for a requested
    // stop would be counted below.
    test::drainQueue(transport->queue(), 2);
    EXPECT_TRUE(events->locked([&] { return events->failures.empty(); }));
}

TEST_F(ReserveTransportTest, FailureOfTheEntryEndsTheAttemptOnceWithItsText) {
    connect();
    auto relaySession = relay->nextSession();
    ASSERT_TRUE(test::waitUntil([&] { return events->locked([&] { return events->welcomes == 1; }); }));
    // A text message from the relay is itself the failure here, even though the tunnel was already
    // welcomed.
    relaySession->sendText("maintenance");
    const Error error = failure();
    EXPECT_EQ(error.text(), ReserveWebSocketBridge::textMessageText);
    // Gives a second report time to arrive; without the pause and the drain, a count of one would
    // prove little.
    std::this_thread::sleep_for(30ms);
    test::drainQueue(transport->queue(), 2);
    EXPECT_EQ(events->locked([&] { return events->failures.size(); }), 1u);
}

TEST_F(ReserveTransportTest, MalformedTicketNeverReachesAHeader) {
    // The line break would end the ticket's header and start a new one. The ticket is refused
    // before the relay sees a single upgrade request.
    connect(ticket + "\r\nX-Injected: 1");
    const Error error = failure();
    EXPECT_TRUE(OstaError::isPermanent(error));
    EXPECT_EQ(error.text(), ReserveWebSocketBridge::badEntryText);
    EXPECT_EQ(relay->upgradeRequests(), 0u);
}

TEST_F(ReserveTransportTest, BadTokenEndsTheAttemptWhenTheEntryIsReady) {
    // Called directly because connect has no parameter for the token.
    transport->connectThroughReserve(relay->url(), ticket, node.address(), node.certificate().der, "short");
    const Error error = failure();
    EXPECT_TRUE(OstaError::isPermanent(error));
    EXPECT_EQ(error.text(), "Некорректная конфигурация доступа");
}

}  // namespace
}  // namespace qm
