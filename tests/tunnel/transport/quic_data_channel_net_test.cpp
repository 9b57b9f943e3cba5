#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "tests/support/wait.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/quic_packet_codec.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeNode;
using test::FakeQuicNode;
using test::FakeQuicNodeOptions;
using test::FakeQuicNodeScript;

const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43 characters

// What a transport reported, in order, from its queue.
struct Seen {
    // Recursive: the helpers below lock too and run inside waitFor.
    mutable std::recursive_mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> diagnostics;
    std::vector<std::string> addresses;
    std::vector<Error> failures;
    std::vector<Bytes> packets;
    std::int64_t sentBytes = 0;

    void attach(TunnelTransport& transport, bool catalogs = true) {
        transport.onDiagnostic = [this](const std::string& line) { add([&] { diagnostics.push_back(line); }); };
        transport.onRemoteAddress = [this](const std::string& address) {
            add([&] { addresses.push_back(address + (events.empty() ? "" : " after " + events.back())); });
        };
        transport.onWelcome = [this](const TunnelWelcome&) { add([&] { events.push_back("welcome"); }); };
        transport.onPolicy = [this](const TunnelPolicyUpdate& update) {
            add([&] { events.push_back("policy " + std::to_string(update.revision)); });
        };
        transport.onPacket = [this](Bytes packet) { add([&] { packets.push_back(std::move(packet)); }); };
        transport.onSentBytes = [this](std::int64_t bytes) { add([&] { sentBytes += bytes; }); };
        transport.onFailure = [this](const Error& error) {
            add([&] {
                failures.push_back(error);
                events.push_back("failure");
            });
        };
        if (catalogs) transport.onCatalog = [this](Bytes) { add([&] { events.push_back("catalog"); }); };
    }
    template <class F>
    void add(F&& change) {
        std::lock_guard lock(mutex);
        change();
    }
    template <class F>
    auto read(F&& view) const {
        std::lock_guard lock(mutex);
        return view();
    }
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) const {
        return test::waitUntil([&] { return read(condition); }, limit);
    }
    std::size_t failureCount() const {
        return read([&] { return failures.size(); });
    }
    std::size_t count(const std::string& event) const {
        return read([&] { return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)); });
    }
    bool saw(const std::string& line) const {
        return read([&] { return std::find(diagnostics.begin(), diagnostics.end(), line) != diagnostics.end(); });
    }
};

// The QUIC side of `tls` (its port number and certificate), or a node of its
// own with port 0.
FakeQuicNodeOptions quicOn(std::uint16_t port, FakeQuicNodeScript script = {},
                           std::optional<test::TestCertificate> certificate = std::nullopt) {
    FakeQuicNodeOptions options;
    options.port = port;
    options.certificate = std::move(certificate);
    options.script = std::move(script);
    return options;
}

// A TLS node and a QUIC node on the same port number, and a transport whose
// timers run in virtual time (the QUIC connection's own timers are real).
class QuicTransportTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // Before the runtime: a report the transport queued just before its stop
    // may still run on the runtime's threads until the runtime is gone.
    Seen seen;
    Runtime runtime{2, time};
    FakeNode tlsNode;
    std::unique_ptr<FakeQuicNode> quicNode;
    std::shared_ptr<TunnelTransport> transport = TunnelTransport::create(runtime);

    void TearDown() override {
        transport->stop();
        if (HasFailure()) {
            for (const auto& line : seen.read([&] { return seen.diagnostics; })) std::cerr << "  diagnostic: " << line << "\n";
        }
    }

    void startNode(FakeQuicNodeScript script = {}) {
        quicNode = std::make_unique<FakeQuicNode>(quicOn(tlsNode.port(), std::move(script), tlsNode.certificate()));
    }
    void connect(const std::string& withToken = token, bool catalogs = true) {
        seen.attach(*transport, catalogs);
        transport->connect(quicNode->port(), tlsNode.address(), tlsNode.port(), tlsNode.certificate().der, withToken,
                           std::nullopt, std::nullopt);
    }
    std::shared_ptr<test::FakeQuicSession> welcomed(FakeQuicNodeScript script = {}) {
        startNode(std::move(script));
        connect();
        auto session = quicNode->nextSession();
        EXPECT_TRUE(seen.waitFor([&] { return seen.events.size() >= 1; }));
        return session;
    }

    template <class T, class Op>
    T ask(Op op) {
        std::promise<T> done;
        auto future = done.get_future();
        op([&](T value) { done.set_value(std::move(value)); });
        return test::awaitFuture(future);
    }
    std::string name() {
        return ask<std::string>([&](auto reply) { transport->transportName(reply); });
    }
    std::map<std::string, std::int64_t> metrics() {
        return ask<std::map<std::string, std::int64_t>>([&](auto reply) { transport->metrics(reply); });
    }
    std::optional<Error> sendBatch(const std::vector<Bytes>& packets) {
        TunnelPacketBatch batch;
        for (const auto& packet : packets) batch.add(packet);
        return ask<std::optional<Error>>([&](auto reply) {
            transport->sendBatch(std::move(batch), [reply](const std::optional<Error>& e) { reply(e); });
        });
    }
    std::optional<Error> send(std::vector<Bytes> packets) {
        return ask<std::optional<Error>>([&](auto reply) {
            transport->send(std::move(packets), [reply](const std::optional<Error>& e) { reply(e); });
        });
    }
    // Waits for a ping's answer, moving virtual time a second at a time so a
    // probe lost on a loaded machine is sent again (within the ping's 8 s).
    template <class T>
    T awaitPing(std::future<T>& future) {
        for (int second = 0; second < 6; ++second) {
            if (future.wait_for(2s) == std::future_status::ready) return future.get();
            advance(1.0);
        }
        return test::awaitFuture(future);
    }
    // Moves virtual time in steps, letting the transport's queue run between.
    void advance(double seconds) {
        for (double done = 0; done < seconds; done += 0.5) {
            time->advance(0.5);
            name();
        }
    }
};

TEST_F(QuicTransportTest, WelcomedOverQuicWithTheExactHelloAndPacketsAsFragments) {
    FakeQuicNodeScript script;
    script.afterWelcome = {FakeNode::policy(7).dump(), FakeNode::catalogText(R"({"payload":"e30=","signature":"c2ln"})")};
    auto session = welcomed(script);
    EXPECT_EQ(session->hello(), nlohmann::json::parse(R"({"type":"hello","version":2,"token":")" + token +
                                                      R"(","splitDNS":true,"catalog":true,"domainLimit":256})"));
    ASSERT_TRUE(seen.waitFor([&] { return seen.events.size() >= 3; }));
    EXPECT_EQ(seen.read([&] { return seen.events; }), (std::vector<std::string>{"welcome", "policy 7", "catalog"}));
    // The node's address, as the UDP socket reached it, before the welcome.
    EXPECT_EQ(seen.read([&] { return seen.addresses; }), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(name(), "quic-datagram");
    EXPECT_EQ(metrics().at("active_transports"), 3);
    for (const char* line : {"QUIC group state: ready", "QUIC group ready; extracted control and datagram channels",
                             "QUIC datagram connection ready", "QUIC control stream ready"}) {
        EXPECT_TRUE(seen.saw(line)) << line;
    }
    EXPECT_EQ(seen.read([&] { return seen.diagnostics.front().rfind("QUIC group started: ", 0); }), 0u);

    // Packets travel as fragments both ways; the node's echo arrives whole.
    const Bytes big = FakeNode::ipPacket(1280, 1), small = FakeNode::ipPacket(200, 2);
    EXPECT_FALSE(send({big, small}));
    EXPECT_EQ(session->nextPacket(), big);
    EXPECT_EQ(session->nextPacket(), small);
    ASSERT_TRUE(seen.waitFor([&] { return seen.packets.size() == 2 && seen.sentBytes == 1480; }));
    EXPECT_EQ(seen.read([&] { return seen.packets; }), (std::vector<Bytes>{big, small}));

    // The acknowledgement goes on the control stream.
    EXPECT_FALSE(ask<std::optional<Error>>([&](auto reply) {
        transport->acknowledgePolicy(7, [reply](const std::optional<Error>& e) { reply(e); });
    }));
    const Bytes ack = session->nextFrame();
    EXPECT_EQ(nlohmann::json::parse(ack.begin(), ack.end())["type"], "policyAck");
    EXPECT_EQ(seen.failures.size(), 0u);
}

// A batch read from the device goes out as the fragments of its packets, cut
// straight from its buffer: packets of two fragments beside packets of one
// arrive whole and in order (a send puts the leading fragments ahead of the
// rest, and a packet may be cut across two sends), and their bytes are
// reported sent once; a packet that is no IP packet ends the call there with
// its error.
TEST_F(QuicTransportTest, ABatchGoesAsFragmentsInOrder) {
    FakeQuicNodeScript script;
    script.echoPackets = false;
    auto session = welcomed(script);
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // 0: a packet with no IP version
        std::size_t delivered;
    };
    std::vector<std::size_t> alternating;
    for (int i = 0; i < 60; ++i) alternating.push_back(i % 2 == 0 ? 1280 : 60);
    const std::vector<Case> cases = {
        {"mixed", {1280, 40, 992, 991, 20, 1280, 200}, 7},
        {"more datagrams than one send takes", alternating, alternating.size()},
        {"bad packet stops the call", {300, 1280, 0, 500}, 2},
    };
    std::uint8_t fill = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = seen.read([&] { return seen.sentBytes; });
        std::vector<Bytes> packets;
        for (const auto size : c.sizes) {
            Bytes packet = size == 0 ? Bytes(20, 0x50) : FakeNode::ipPacket(size, ++fill);
            if (size > 1) packet.back() = ++fill;  // no two alike
            packets.push_back(std::move(packet));
        }
        const auto result = sendBatch(packets);
        EXPECT_EQ(result.has_value(), c.delivered < c.sizes.size());
        if (result) {
            EXPECT_EQ(result->text(), "Некорректный IP-пакет");
        }
        for (std::size_t i = 0; i < c.delivered; ++i) EXPECT_EQ(session->nextPacket(), packets[i]) << i;
        std::int64_t expected = 0;
        for (std::size_t i = 0; i < c.delivered; ++i) expected += static_cast<std::int64_t>(c.sizes[i]);
        ASSERT_TRUE(seen.waitFor([&] { return seen.sentBytes - before >= expected; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(seen.read([&] { return seen.sentBytes; }) - before, expected);
    }
    EXPECT_EQ(seen.failureCount(), 0u);
}

TEST_F(QuicTransportTest, EchoesOutOfOrderAndDuplicatedArriveOnce) {
    for (auto echo : {FakeQuicNodeScript::Echo::reversed, FakeQuicNodeScript::Echo::duplicated}) {
        FakeQuicNodeScript script;
        script.echo = echo;
        FakeQuicNode node(quicOn(0, script));
        auto attempt = TunnelTransport::create(runtime);
        Seen s;
        s.attach(*attempt);
        attempt->connect(node.port(), node.address(), tlsNode.port(), node.certificate().der, token, std::nullopt,
                         std::nullopt);
        ASSERT_TRUE(s.waitFor([&] { return s.count("welcome") == 1; }));
        std::vector<Bytes> packets;
        for (std::uint8_t i = 0; i < 5; ++i) packets.push_back(FakeNode::ipPacket(1280, i));
        std::promise<void> sent;
        attempt->send(packets, [&](const std::optional<Error>&) { sent.set_value(); });
        ASSERT_TRUE(s.waitFor([&] { return s.packets.size() == 5; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(s.read([&] { return s.packets; }), packets);
        attempt->stop();
    }
}

TEST_F(QuicTransportTest, HelloWithoutCatalogCallbackAsksForNone) {
    startNode();
    connect(token, false);
    EXPECT_EQ(quicNode->nextSession()->hello()["catalog"], false);
}

TEST_F(QuicTransportTest, PingNeedsBothThePongAndTheProbeAnswer) {
    auto session = welcomed();
    session->setAnswerProbes(false);
    std::promise<std::optional<Error>> pinged;
    auto future = pinged.get_future();
    transport->ping([&](const std::optional<Error>& e) { pinged.set_value(e); });
    session->waitForPing();
    // The pong is back, the probe is not: the ping waits.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(metrics().at("ping_pending"), 1);
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    // The probe goes again every second until answered.
    session->setAnswerProbes(true);
    advance(1.0);
    EXPECT_FALSE(awaitPing(future));

    // After a network change both callers share one ping, answered in order.
    std::promise<bool> first, second;
    auto f1 = first.get_future(), f2 = second.get_future();
    transport->confirmPathAfterNetworkChange([&](bool ok) { first.set_value(ok); });
    transport->confirmPathAfterNetworkChange([&](bool ok) { second.set_value(ok); });
    EXPECT_TRUE(awaitPing(f1));
    EXPECT_TRUE(test::awaitFuture(f2));
    EXPECT_TRUE(seen.saw("Network changed; checking QUIC path before reconnect"));
}

TEST_F(QuicTransportTest, ProbesOfTheNodeAreAnsweredBeforeTheWelcome) {
    FakeQuicNodeScript script;
    script.probeBeforeWelcome = true;  // the welcome waits for the answer
    auto session = welcomed(script);
    ASSERT_TRUE(seen.waitFor([&] { return seen.count("welcome") == 1; }));
    Bytes expected = FakeQuicNode::probe(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    expected[0] = 3;
    EXPECT_EQ(session->nextProbeAnswer(), expected);
}

TEST_F(QuicTransportTest, FallsBackToPinnedTlsOnTheSamePort) {
    struct Case {
        const char* name;
        FakeQuicNodeScript script;
        double wait;
        std::string reason;
    };
    FakeQuicNodeScript silent, noWelcome, noDatagrams;
    silent.silent = true;
    noWelcome.sendWelcome = false;
    noDatagrams.refuseDatagrams = true;
    const std::vector<Case> cases = {
        {"silent UDP", silent, 3.0, "UDP недоступен; пробуем TLS"},
        {"no welcome", noWelcome, 8.0, "QUIC не передал настройки; пробуем TLS"},
        {"no datagrams", noDatagrams, 0.0, "QUIC не предоставил канал датаграмм"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQuicNode node(quicOn(tlsNode.port(), c.script, tlsNode.certificate()));
        auto attempt = TunnelTransport::create(runtime);
        Seen s;
        s.attach(*attempt);
        attempt->connect(node.port(), tlsNode.address(), tlsNode.port(), tlsNode.certificate().der, token,
                         std::nullopt, std::nullopt);
        const std::size_t tlsBefore = tlsNode.connectionsAccepted();
        if (c.script.silent) {
            ASSERT_TRUE(test::waitUntil([&] { return node.datagramsSeen() > 0; }));
            // The first datagram leaves before the step that sent it arms the
            // handshake deadline: let that step end before time moves.
            test::drainQueue(attempt->queue());
        } else {
            auto session = node.nextSession();
            if (c.wait > 0) session->hello();  // the handshake is done before time moves
        }
        if (c.wait > 0) {
            // Just before the deadline nothing has happened.
            for (double t = 0; t < c.wait - 0.5; t += 0.5) {
                time->advance(0.5);
                test::drainQueue(attempt->queue());
            }
            EXPECT_EQ(tlsNode.connectionsAccepted(), tlsBefore);
            time->advance(0.5);
        }
        auto tls = tlsNode.nextSession();
        EXPECT_EQ(tls->request().rfind("POST /v1/tunnel HTTP/1.1\r\n", 0), 0u);
        ASSERT_TRUE(s.waitFor([&] { return s.count("welcome") == 1; }));
        EXPECT_TRUE(s.saw("transport failure: " + c.reason + "; quic=true, welcome=false"));
        EXPECT_EQ(s.read([&] { return s.failures.size(); }), 0u);
        std::promise<std::string> named;
        auto future = named.get_future();
        attempt->transportName([&](std::string n) { named.set_value(n); });
        EXPECT_EQ(test::awaitFuture(future), "tls");
        attempt->stop();
    }
}

TEST_F(QuicTransportTest, RefusedAccessAndBadTokensEndTheAttemptWithoutFallback) {
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::uint64_t> closeCode;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"application code 2", token, 2, "Доступ отклонён или истёк"},
        {"42 characters", token.substr(1), std::nullopt, "Некорректная конфигурация доступа"},
        {"44 characters", token + "A", std::nullopt, "Некорректная конфигурация доступа"},
        {"plus sign", "+" + token.substr(1), std::nullopt, "Некорректная конфигурация доступа"},
        {"slash", "/" + token.substr(1), std::nullopt, "Некорректная конфигурация доступа"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQuicNodeScript script;
        script.closeAfterHello = c.closeCode;
        FakeQuicNode node(quicOn(0, script));
        auto attempt = TunnelTransport::create(runtime);
        Seen s;
        s.attach(*attempt);
        attempt->connect(node.port(), node.address(), tlsNode.port(), node.certificate().der, c.token, std::nullopt,
                         std::nullopt);
        ASSERT_TRUE(s.waitFor([&] { return !s.failures.empty(); }));
        std::this_thread::sleep_for(50ms);
        s.read([&] {
            ASSERT_EQ(s.failures.size(), 1u);
            EXPECT_TRUE(OstaError::isPermanent(s.failures[0]));
            EXPECT_EQ(s.failures[0].text(), c.text);
        });
        EXPECT_EQ(tlsNode.connectionsAccepted(), 0u);
        attempt->stop();
    }
}

TEST_F(QuicTransportTest, StreamsTheNodeOpensAreCountedAndShut) {
    FakeQuicNodeScript script;
    script.extraStreams = 3;
    welcomed(script);
    ASSERT_TRUE(seen.waitFor([&] {
        return std::count_if(seen.diagnostics.begin(), seen.diagnostics.end(),
                             [](const std::string& l) { return l.rfind("QUIC incoming flow count=", 0) == 0; }) == 3;
    }));
    EXPECT_TRUE(seen.saw("QUIC incoming flow count=1 datagram=false streamID=1"));
    EXPECT_TRUE(seen.saw("QUIC incoming flow count=3 datagram=false streamID=9"));
}

// A call's packets wait for room in the queue instead of being dropped at
// its cap: a call of 1,280-byte packets that fills its own 262,144 bytes
// needs more than that as fragments, small packets even more, and a second
// call may come before the first completed. Every packet within the call's
// byte limit is handed to the socket; past that limit the rest of the call
// is dropped. The queue never holds more than the cap.
TEST_F(QuicTransportTest, ACallLosesNoPacketAtTheQueuesCap) {
    FakeQuicNodeScript script;
    script.echoPackets = false;
    auto session = welcomed(script);
    struct Case {
        const char* name;
        std::size_t calls, packets, size;
        std::size_t sent;  // packets handed to the socket
    };
    const std::vector<Case> cases = {
        {"one call past its byte limit", 1, 300, 1280, 204},
        {"the most a call carries, as fragments", 1, 204, 1280, 204},
        {"small packets, whose headers pass the cap", 1, 5000, 48, 5000},
        {"two calls back to back", 2, 150, 1280, 300},
    };
    std::int64_t before = 0;
    std::uint64_t receivedBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::future<std::optional<Error>>> done;
        for (std::size_t call = 0; call < c.calls; ++call) {
            auto completed = std::make_shared<std::promise<std::optional<Error>>>();
            done.push_back(completed->get_future());
            transport->send(std::vector<Bytes>(c.packets, FakeNode::ipPacket(c.size)),
                            [completed](const std::optional<Error>& e) { completed->set_value(e); });
        }
        EXPECT_LE(metrics().at("pending_send_bytes"), 262144);
        for (auto& future : done) EXPECT_FALSE(test::awaitFuture(future));
        const auto expected = static_cast<std::int64_t>(c.sent * c.size);
        ASSERT_TRUE(seen.waitFor([&] { return seen.sentBytes - before >= expected; }));
        ASSERT_TRUE(test::waitUntil([&] { return metrics().at("pending_send_bytes") == 0; }));
        EXPECT_EQ(seen.read([&] { return seen.sentBytes; }) - before, expected);
        before += expected;
        // Datagrams are unreliable: on a loaded machine the node's socket
        // can drop part of a burst, but nothing arrives beyond what was sent.
        test::waitUntil([&] { return session->packetsReceived() - receivedBefore == c.sent; }, 3s);
        EXPECT_LE(session->packetsReceived() - receivedBefore, c.sent);
        EXPECT_GT(session->packetsReceived() - receivedBefore, 0u);
        receivedBefore = session->packetsReceived();
    }
    EXPECT_EQ(seen.failureCount(), 0u);
}

// The node stops answering altogether, so nothing is acknowledged: once the
// congestion window is full, the datagram in flight waits, and a send that
// has waited 10 s of (virtual) time ends the channel. The QUIC connection's
// own probes run on real time and may let a datagram through now and then;
// a datagram that replaces the stalled one starts its own 10 s.
TEST_F(QuicTransportTest, ADatagramSendStalledTenSecondsEndsTheChannel) {
    FakeQuicNodeScript script;
    script.echoPackets = false;
    auto session = welcomed(script);
    script.silent = true;
    quicNode->setScript(script);
    // The send's completion paces the packet loop: it waits while the queue
    // holds more than 64 KiB, so the loop reads nothing more meanwhile.
    auto completed = std::make_shared<std::promise<std::optional<Error>>>();
    auto sendDone = completed->get_future();
    transport->send(std::vector<Bytes>(150, FakeNode::ipPacket(1280)),
                    [completed](const std::optional<Error>& e) { completed->set_value(e); });
    ASSERT_TRUE(test::waitUntil([&] { return metrics().at("pending_packets") > 0; }));
    EXPECT_EQ(sendDone.wait_for(50ms), std::future_status::timeout);
    // The connection's loss probes run on real time and back off: once no
    // datagram has gone out for a while, the next probe is far enough off
    // that the virtual-time steps below run between probes.
    auto sent = seen.read([&] { return seen.sentBytes; });
    for (auto quietSince = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quietSince < 400ms;) {
        std::this_thread::sleep_for(10ms);
        const auto now = seen.read([&] { return seen.sentBytes; });
        if (now != sent) {
            sent = now;
            quietSince = std::chrono::steady_clock::now();
        }
    }

    // No datagram has waited 10 s yet, whichever is in flight.
    time->advance(9.9);
    name();
    EXPECT_EQ(seen.failureCount(), 0u);
    // The datagram in flight at each step has waited its 10 s by the next,
    // unless a probe let it through in real time meanwhile; a few steps
    // outlast the probes, which back off.
    for (int step = 0; step < 20 && seen.failureCount() == 0; ++step) {
        time->advance(10.5);
        seen.waitFor([&] { return !seen.failures.empty(); }, 500ms);
    }
    ASSERT_EQ(seen.failureCount(), 1u);
    const auto failure = seen.read([&] { return seen.failures.front(); });
    EXPECT_EQ(failure.domain(), "com.quillmere.tunnel");
    EXPECT_EQ(failure.text(), "Передача QUIC-пакетов зависла");
    EXPECT_EQ(seen.count("failure"), 1u);
    EXPECT_EQ(tlsNode.connectionsAccepted(), 0u);  // after the welcome: no fallback
    // The waiting send completes once the channel ended (with the end's error).
    EXPECT_TRUE(test::awaitFuture(sendDone).has_value());
}

TEST_F(QuicTransportTest, StopEndsTheQuicAttemptSilently) {
    auto session = welcomed();
    transport->stop();
    EXPECT_TRUE(session->waitClientClosed());
    EXPECT_EQ(name(), "stopped");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.read([&] { return seen.failures.size(); }), 0u);
}

}  // namespace
}  // namespace qm
