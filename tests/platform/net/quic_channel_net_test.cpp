/*
 * Runs a QuicChannel against a fake QUIC node and checks the handshake, the control stream,
 * datagrams, closing and the refusal of a certificate. Client wires the channel's callbacks to
 * recorded fields: the channel is used on its serial queue, while the test's thread reads the
 * fields under a lock. A test starts the client, waits for the handshake and then posts work to
 * the queue or asks for a value through it. Where a test expects that nothing more is reported, it
 * drains the queue first, so that a late report would be seen.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/quic_channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/transport/quic_packet_codec.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeQuicNode;
using test::FakeQuicNodeOptions;
using test::FakeQuicNodeScript;

// Lets a test set just the script and keep the defaults of the other options.
FakeQuicNodeOptions withScript(FakeQuicNodeScript script) {
    FakeQuicNodeOptions options;
    options.script = std::move(script);
    return options;
}

// A channel with everything it reports recorded.
struct Client {
    Runtime runtime{2};
    SerialQueue queue{runtime, "quic test"};
    std::shared_ptr<QuicChannel> channel = QuicChannel::create(queue);

    // Guards the fields below, which the callbacks write on the queue and the tests read from
    // their own thread.
    std::mutex mutex;
    bool handshake = false;
    Bytes stream;
    std::vector<Bytes> datagrams;
    std::vector<std::int64_t> incoming;
    // A list and not a flag, so that a close reported twice would show.
    std::vector<std::pair<Error, std::optional<std::uint64_t>>> closes;

    // Returns by value, so a caller gets a copy made under the lock and can look at it while
    // callbacks go on. The mutex is not recursive: `f` must not call locked() again.
    template <class F>
    auto locked(F f) {
        std::lock_guard lock(mutex);
        return f();
    }

    void start(const FakeQuicNode& node, TrustPolicy trust) {
        // The callbacks are in place before the start is posted, so no early event can be missed.
        channel->onHandshakeDone = [this] { locked([&] { handshake = true; }); };
        channel->onStreamData = [this](std::span<const std::uint8_t> bytes, bool) {
            locked([&] { stream.insert(stream.end(), bytes.begin(), bytes.end()); });
        };
        channel->onDatagram = [this](std::span<const std::uint8_t> d) { locked([&] { datagrams.emplace_back(d.begin(), d.end()); }); };
        channel->onIncomingStream = [this](std::int64_t id) { locked([&] { incoming.push_back(id); }); };
        channel->onClosed = [this](const Error& error, std::optional<std::uint64_t> code) {
            locked([&] { closes.emplace_back(error, code); });
        };
        QuicChannel::Parameters parameters;
        parameters.host = node.address();
        parameters.port = node.port();
        parameters.alpn = "quillmere/2";
        parameters.serverName = node.address();
        parameters.trust = std::move(trust);
        // The parameters are copied into the task because it may run after this function has
        // returned. `this` is captured as well, so the Client has to be alive until then.
        queue.post([this, parameters] { channel->start(parameters); });
    }

    // Runs `f` on the channel's queue and returns its result.
    template <class F>
    auto onQueue(F f) {
        // Must not be called on the queue itself: the wait would hold up the very task it waits
        // for. The task refers to locals of this function, which is why the function waits for the
        // result.
        std::promise<decltype(f())> promise;
        auto future = promise.get_future();
        queue.post([&] { promise.set_value(f()); });
        return test::awaitFuture(future);
    }

    void waitHandshake() { ASSERT_TRUE(test::waitUntil([&] { return locked([&] { return handshake; }); })); }
};

TEST(QuicChannel, CarriesTheControlStreamAndDatagramsToThePinnedNode) {
    FakeQuicNode node;
    Client client;
    client.start(node, TrustPolicy::pinnedAnchor(node.address(), node.certificate().der));
    client.waitHandshake();
    auto session = node.nextSession();
    // value() needs a decision to be there, so this comes after the handshake.
    EXPECT_TRUE(client.onQueue([&] { return client.channel->trustDecision().value().trusted; }));
    EXPECT_TRUE(client.onQueue([&] { return client.channel->datagramsAvailable(); }));
    EXPECT_TRUE(client.onQueue([&] { return client.channel->openControlStream(); }));
    EXPECT_EQ(session->serverName(), "");  // never an address as SNI

    // Both sends complete once handed to the socket.
    std::promise<std::optional<Error>> streamSent, datagramSent;
    const Bytes hello = test::FakeNode::frame(std::string(R"({"type":"hello","version":2})"));
    QUICPacketCodec codec;
    const Bytes packet = test::FakeNode::ipPacket(600, 7);
    client.queue.post([&] {
        client.channel->streamSend(hello, [&](const std::optional<Error>& e) { streamSent.set_value(e); });
        // Only the first datagram of the encoded packet is sent. The node getting the whole packet
        // back below shows that 600 bytes fit into one.
        client.channel->datagramSend(codec.encode(packet)[0], [&](const std::optional<Error>& e) { datagramSent.set_value(e); });
    });
    // Taking the futures after the post loses nothing: a value set before that is kept by the
    // promise.
    auto streamFuture = streamSent.get_future();
    auto datagramFuture = datagramSent.get_future();
    // An empty optional means that the send succeeded.
    EXPECT_FALSE(test::awaitFuture(streamFuture));
    EXPECT_FALSE(test::awaitFuture(datagramFuture));
    EXPECT_EQ(session->hello()["version"], 2);
    EXPECT_EQ(session->nextPacket(), packet);

    // The welcome arrives on the stream, the echo as a datagram.
    ASSERT_TRUE(test::waitUntil([&] {
        return client.locked([&] { return client.stream.size() > 4 && !client.datagrams.empty(); });
    }));
    EXPECT_EQ(client.locked([&] { return client.stream; }), test::FakeNode::frame(test::FakeNode::welcomeText()));
    QUICPacketCodec receiver;
    EXPECT_EQ(receiver.decode(client.locked([&] { return client.datagrams[0]; }), 0), packet);

    // close() tells the node and reports nothing.
    client.queue.post([&] { client.channel->close(); });
    EXPECT_TRUE(session->waitClientClosed());
    // A report of the channel's own close would come through the queue, so the queue is drained
    // before its absence is checked.
    test::drainQueue(client.queue, 2);
    EXPECT_TRUE(client.locked([&] { return client.closes.empty(); }));
    EXPECT_EQ(client.onQueue([&] { return client.channel->describe(); }).find("closed") != std::string::npos, true);
}

// The owner may drop the last reference on any thread while the channel's
// socket and timers are busy on its queue: the close is carried out there,
// never beside a running handler, and still reaches the node.
TEST(QuicChannel, TheLastReferenceDroppedOffTheQueueClosesOnTheQueue) {
    const struct {
        const char* name;
        bool queueBusy;  // else the node is sending datagrams meanwhile
    } cases[] = {{"queue busy", true}, {"datagrams arriving", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQuicNode node;
        Client client;
        client.start(node, TrustPolicy::pinnedAnchor(node.address(), node.certificate().der));
        client.waitHandshake();
        auto session = node.nextSession();
        QUICPacketCodec codec;
        const Bytes datagram = codec.encode(test::FakeNode::ipPacket(200, 3))[0];

        std::promise<void> gate;
        if (c.queueBusy) {
            // Holds the queue until the test sets `gate`. The future is shared so that the task
            // can be copied.
            client.queue.post([opened = gate.get_future().share()] { opened.wait(); });
        } else {
            // Keeps the receiving side at work while the reference is dropped.
            for (int i = 0; i < 50; ++i) session->sendDatagram(datagram);
        }
        // Happens on the test's thread. The callbacks and the posted start captured the Client and
        // not the channel, so they hold no reference of their own.
        client.channel.reset();
        if (c.queueBusy) {
            // Nothing of the close can happen while the queue runs something else.
            EXPECT_FALSE(session->waitClientClosed(200ms));
            // Has to come before the wait below: the close is queued behind the blocked task and
            // could not reach the node otherwise.
            gate.set_value();
        }
        EXPECT_TRUE(session->waitClientClosed());
        test::drainQueue(client.queue, 2);
        EXPECT_TRUE(client.locked([&] { return client.closes.empty(); }));
    }
}

TEST(QuicChannel, ApplicationCloseCarriesItsCode) {
    FakeQuicNodeScript script;
    script.closeAfterHello = 2;
    FakeQuicNode node(withScript(script));
    Client client;
    client.start(node, TrustPolicy::pinnedAnchor(node.address(), node.certificate().der));
    client.waitHandshake();
    client.queue.post([&] {
        client.channel->openControlStream();
        // No completion handler is needed, since the test waits for the node's close and not for
        // the send.
        client.channel->streamSend(test::FakeNode::frame(std::string("{}")), nullptr);
    });
    ASSERT_TRUE(test::waitUntil([&] { return client.locked([&] { return !client.closes.empty(); }); }));
    // The code set in the script arrives as the second half of the report, beside the error.
    EXPECT_EQ(client.locked([&] { return client.closes[0].second; }), std::optional<std::uint64_t>(2));
    test::drainQueue(client.queue, 2);
    EXPECT_EQ(client.locked([&] { return client.closes.size(); }), 1u);
}

TEST(QuicChannel, RefusedCertificateEndsTheHandshake) {
    FakeQuicNode node;
    test::CertificateOptions otherOptions;
    // The certificate is made out for an address, as a node's would be, but it is not the one this
    // node presents.
    otherOptions.ipAddresses = {"127.0.0.1"};
    const auto other = test::makeSelfSigned(otherOptions);
    Client client;
    client.start(node, TrustPolicy::pinnedAnchor(node.address(), other.der));
    ASSERT_TRUE(test::waitUntil([&] { return client.locked([&] { return !client.closes.empty(); }); }));
    EXPECT_TRUE(client.locked([&] { return client.closes[0].first.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::serverCertificateUntrusted)); }));
    // A refusal is recorded as a decision too, so value() holds one and says that the node is not
    // trusted.
    EXPECT_FALSE(client.onQueue([&] { return client.channel->trustDecision().value().trusted; }));
    EXPECT_FALSE(client.locked([&] { return client.handshake; }));
}

TEST(QuicChannel, PeerWithoutDatagramsOrStreamsIsVisible) {
    FakeQuicNodeScript script;
    script.refuseDatagrams = true;
    script.refuseStreams = true;
    FakeQuicNode node(withScript(script));
    Client client;
    client.start(node, TrustPolicy::pinnedAnchor(node.address(), node.certificate().der));
    client.waitHandshake();
    // The handshake succeeds with such a peer all the same. What it lacks shows only here and in
    // the false from openControlStream().
    EXPECT_FALSE(client.onQueue([&] { return client.channel->datagramsAvailable(); }));
    EXPECT_FALSE(client.onQueue([&] { return client.channel->openControlStream(); }));
}

TEST(QuicChannel, StreamsOpenedByThePeerAreReportedAndShut) {
    FakeQuicNodeScript script;
    script.extraStreams = 3;
    FakeQuicNode node(withScript(script));
    Client client;
    client.start(node, TrustPolicy::pinnedAnchor(node.address(), node.certificate().der));
    client.waitHandshake();
    // The client allows one stream of the node's at a time; each shut one
    // makes room for the next.
    ASSERT_TRUE(test::waitUntil([&] { return client.locked([&] { return client.incoming.size() == 3; }); }, 3s))
        << client.locked([&] { return client.incoming.size(); });
    // In QUIC the two lowest bits of a stream's number give its kind, and a server's bidirectional
    // streams have 1 there. Their numbers therefore go up in steps of 4: 1, 5, 9.
    EXPECT_EQ(client.locked([&] { return client.incoming; }), (std::vector<std::int64_t>{1, 5, 9}));
}

}  // namespace
}  // namespace qm
