// The transport's shared logic over scripted channels: which channel an
// attempt takes, what a channel's failure leads to, and the ping of a channel
// whose packets carry a probe of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_node.hpp"
#include "tests/support/wait.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/tunnel_channel.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace qm {
namespace {

using test::FakeNode;

const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

// A channel the test drives from the transport's queue. Its stream starts
// with the welcome frame; it records what the transport asks of it.
class ScriptedChannel final : public TunnelChannel {
public:
    // The defaults describe a plain TLS channel, so scripted({}) stands for one without a probe.
    struct Traits {
        std::string name = "tls";
        bool followsPath = false;
        bool probes = false;
    };

    ScriptedChannel(std::weak_ptr<TunnelChannelOwner> owner, Traits traits)
        : owner_(std::move(owner)), traits_(std::move(traits)) {}

    // Shared with the test thread.
    mutable std::mutex mutex;
    // The mutex guards the log, the control frames and the error to report, which the test thread
    // reads or sets while the queue runs. The closed_ and probePending_ flags are outside it, so
    // the test actions reach them through the queue.
    std::vector<std::string> log;
    std::vector<Bytes> controlFrames;
    std::optional<Error> finalErrorToReport;

    void open() override { note("open"); }
    // A repeated close is logged once, which lets tests compare the whole log with "open",
    // "close". From then on owner() refuses to report.
    void close() override {
        if (!closed_) note("close");
        closed_ = true;
    }
    TunnelStreamParser::Phase streamStart() const override { return TunnelStreamParser::Phase::welcome; }
    bool hasStream() const override { return true; }
    // The lock ends before the completion runs. A completion that came back into this channel
    // would otherwise block on a mutex its own thread holds.
    void sendControl(Bytes frame, Completion completion) override {
        {
            std::lock_guard lock(mutex);
            controlFrames.push_back(std::move(frame));
        }
        completion(std::nullopt);
    }
    // The entry is logged before the completion, so a test that has waited for the completion
    // finds it as the last one in the log.
    void sendPackets(std::vector<Bytes> packets, Completion completion) override {
        note("packets " + std::to_string(packets.size()));
        completion(std::nullopt);
    }
    // Without the probe trait nothing becomes pending, and probePending() stays false.
    void startProbe() override {
        if (!traits_.probes) return;
        note("probe");
        probePending_ = true;
    }
    bool probePending() const override { return probePending_; }
    std::string_view name() const override { return traits_.name; }
    bool followsPathChanges() const override { return traits_.followsPath; }
    std::optional<Error> finalError() const override {
        std::lock_guard lock(mutex);
        return finalErrorToReport;
    }
    // The three figures differ from one another, so the metrics test can tell which one ended up
    // under which key.
    std::int64_t activeParts() const override { return 2; }
    std::int64_t pendingSendBytes() const override { return 1000; }
    std::int64_t pendingPackets() const override { return 3; }

    // Test actions, each run on the transport's queue.
    void receive(const SerialQueue& queue, Bytes bytes) {
        onQueue(queue, [this, bytes] { owner()->channelReceived(bytes); });
    }
    // Hands over a packet that did not come through the framed stream, so no length prefix is
    // parsed.
    void packet(const SerialQueue& queue, Bytes packet) {
        onQueue(queue, [this, packet] { owner()->channelPacket(packet); });
    }
    void fail(const SerialQueue& queue, Error error) {
        onQueue(queue, [this, error] { owner()->channelFailed(error); });
    }
    // The flag is cleared before the owner is told, because the owner may ask probePending() while
    // it handles the answer.
    void answerProbe(const SerialQueue& queue) {
        onQueue(queue, [this] {
            probePending_ = false;
            owner()->channelProbeAnswered();
        });
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex);
        return log;
    }
    std::vector<Bytes> sentControl() const {
        std::lock_guard lock(mutex);
        return controlFrames;
    }

private:
    void note(std::string entry) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    }
    // The returned pointer keeps the owner alive for the length of the call. A report after
    // close() throws, so a script that drives a dropped channel is noticed instead of quietly
    // feeding the transport.
    std::shared_ptr<TunnelChannelOwner> owner() const {
        auto owner = owner_.lock();
        if (!owner || closed_) throw std::logic_error("a closed channel must not report");
        return owner;
    }
    template <class Action>
    static void onQueue(const SerialQueue& queue, Action action) {
        // Posts the action and waits for it, so when a test action returns, the transport's direct
        // handling is done. Capturing by reference relies on that wait. Call it from the test
        // thread: on the serial queue itself it would wait for a task that cannot start.
        std::promise<void> done;
        auto future = done.get_future();
        queue.post([&] {
            action();
            done.set_value();
        });
        test::awaitFuture(future);
    }

    std::weak_ptr<TunnelChannelOwner> owner_;
    Traits traits_;
    bool closed_ = false;
    bool probePending_ = false;
};

class TransportChannelTest : public ::testing::Test {
protected:
    // Declared ahead of the runtime, whose initializer uses it. No test here moves this clock
    // forward.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    // Guards the three lists below, which callbacks and factories fill while the test thread reads
    // them.
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedChannel>> made;  // in the order they were made
    std::vector<std::string> events;
    std::vector<std::string> diagnostics;

    // Returns a factory that makes a new channel at each call and records it in made, so an index
    // there gives the order in which the transport chose channels.
    TunnelChannelFactory scripted(ScriptedChannel::Traits traits) {
        return [this, traits](const SerialQueue&, std::weak_ptr<TunnelChannelOwner> owner, const TunnelAttempt&) {
            auto channel = std::make_shared<ScriptedChannel>(std::move(owner), traits);
            std::lock_guard lock(mutex);
            made.push_back(channel);
            return channel;
        };
    }

    // The slots are TLS, QUIC and reserve, in that order, and an empty one means the transport has
    // no such channel. Callbacks are set before connecting, so no early event is lost. Diagnostics
    // go to a list of their own, which keeps events exact enough to compare whole.
    std::shared_ptr<TunnelTransport> makeTransport(TunnelTransport::Channels channels) {
        auto transport = TunnelTransport::withChannels(runtime, std::move(channels));
        transport->onDiagnostic = [this](const std::string& line) { add(diagnostics, line); };
        transport->onWelcome = [this](const TunnelWelcome&) { add(events, "welcome"); };
        transport->onPacket = [this](Bytes packet) { add(events, "packet " + std::to_string(packet.size())); };
        transport->onSentBytes = [this](std::int64_t bytes) { add(events, "sent " + std::to_string(bytes)); };
        transport->onFailure = [this](const Error& error) { add(events, "failure " + error.text()); };
        return transport;
    }
    // The first argument is the QUIC port. With it the attempt goes to the QUIC slot first, if
    // that slot is filled; the packet delivery test passes none and gets TLS.
    void connectWithQuicPort(TunnelTransport& transport) {
        transport.connect(std::uint16_t{443}, "127.0.0.1", 443, Bytes{}, token,
                          std::nullopt, std::nullopt);
    }
    std::size_t channelsMade() {
        std::lock_guard lock(mutex);
        return made.size();
    }
    // Channels are made on the queue, so the test has to wait for one to appear. The lock is taken
    // after the wait, since channelsMade() takes the same mutex. If the wait fails, at() throws
    // rather than reading past the end.
    std::shared_ptr<ScriptedChannel> channel(std::size_t index) {
        EXPECT_TRUE(test::waitUntil([&] { return channelsMade() > index; }));
        std::lock_guard lock(mutex);
        return made.at(index);
    }
    void add(std::vector<std::string>& list, std::string entry) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(entry));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return diagnostics;
    }
};

TEST_F(TransportChannelTest, AFirstChannelThatFailsBeforeTheWelcomeHandsOverUnlessTheFailureIsFinal) {
    struct Case {
        const char* what;
        Error error;
        std::optional<Error> channelFinal;
        bool welcomedFirst;
        bool fallsBack;
        std::string failure;  // when it does not fall back
    };
    // The second channel gets its chance only when the first one fails before the welcome with an
    // error that is neither permanent nor about traffic, and has no final error of its own. The
    // "final" row pairs a network error, which alone would hand over, with a final error that
    // stops this and replaces the text reported.
    const Case cases[] = {
        {"network error", netError(NetCode::timedOut, "timed out"), {}, false, true, ""},
        {"message", OstaError::message("UDP недоступен; пробуем TLS"), {}, false, true, ""},
        {"permanent", OstaError::permanent("Некорректная конфигурация доступа"), {}, false, false,
         "Некорректная конфигурация доступа"},
        {"traffic", OstaError::trafficExhausted(), {}, false, false, std::string(OstaError::trafficExhaustedText)},
        {"final", netError(NetCode::networkConnectionLost, "lost"), OstaError::permanent("Доступ отклонён или истёк"),
         false, false, "Доступ отклонён или истёк"},
        {"after the welcome", netError(NetCode::timedOut, "timed out"), {}, true, false, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // All rows share one fixture, so the lists are emptied to make index 0 and the
            // expected events refer to this row alone.
            std::lock_guard lock(mutex);
            made.clear();
            events.clear();
            diagnostics.clear();
        }
        // The QUIC channel is in the second slot but is tried first, so it becomes made[0] and the
        // TLS one, if used, made[1].
        auto transport = makeTransport({scripted({}), scripted({"quic-datagram", true, true}), {}});
        connectWithQuicPort(*transport);
        auto first = channel(0);
        if (c.welcomedFirst) first->receive(transport->queue(), FakeNode::frame(FakeNode::welcomeText()));
        if (c.channelFinal) {
            // Set before fail(), because the transport asks for the final error while it handles
            // the failure.
            std::lock_guard lock(first->mutex);
            first->finalErrorToReport = c.channelFinal;
        }
        first->fail(transport->queue(), c.error);
        // Follow-up work on the queue has to finish first; otherwise the check that no second
        // channel was made could pass too early.
        test::drainQueue(transport->queue());

        EXPECT_EQ(first->entries(), (std::vector<std::string>{"open", "close"}));
        const std::string welcomed = c.welcomedFirst ? "true" : "false";
        const auto logged = lines();
        ASSERT_FALSE(logged.empty());
        // The diagnostic carries the error the channel reported, even in the "final" row, where
        // onFailure gets the other text.
        EXPECT_EQ(logged.back(), "transport failure: " + c.error.text() + "; quic=true, welcome=" + welcomed);
        if (c.fallsBack) {
            // The second channel reads its stream from the start, welcome first.
            auto second = channel(1);
            EXPECT_EQ(second->entries(), std::vector<std::string>{"open"});
            second->receive(transport->queue(), FakeNode::frame(FakeNode::welcomeText()));
            // The welcome is the sole event: a failure that leads to the second channel is not
            // passed to onFailure.
            EXPECT_EQ(seen(), std::vector<std::string>{"welcome"});
        } else {
            auto expected = c.welcomedFirst ? std::vector<std::string>{"welcome"} : std::vector<std::string>{};
            expected.push_back("failure " + c.failure);
            EXPECT_EQ(seen(), expected);
            EXPECT_EQ(channelsMade(), 1u);
        }
        // Stopping and draining keeps this transport from writing into the lists after the next
        // row has cleared them.
        transport->stop();
        test::drainQueue(transport->queue());
    }
}

TEST_F(TransportChannelTest, WithoutAQuicChannelTheAttemptTakesPinnedTlsAndTheReserveIsUnavailable) {
    auto transport = makeTransport({scripted({}), {}, {}});
    connectWithQuicPort(*transport);
    // The channel is made and then opened in one step on the queue: wait for the step to end.
    test::drainQueue(transport->queue());
    EXPECT_EQ(channel(0)->entries(), std::vector<std::string>{"open"});
    transport->stop();

    auto reserve = makeTransport({scripted({}), {}, {}});
    reserve->connectThroughReserve(*Url::parse("wss://127.0.0.1:9/v1/reserve"), std::string(40, 't'), "203.0.113.10",
                                   Bytes{}, token);
    // The first transport received no welcome and reported no failure, so a single event can only
    // be the reserve's.
    ASSERT_TRUE(test::waitUntil([&] { return seen().size() == 1; }));
    EXPECT_EQ(seen(), std::vector<std::string>{"failure Резервный вход пока недоступен"});
    // That one channel belongs to the first transport; the reserve attempt ended without making
    // any.
    EXPECT_EQ(channelsMade(), 1u);
}

TEST_F(TransportChannelTest, APingWithAProbeNeedsBothAnswersAndConfirmsThePath) {
    auto transport = makeTransport({scripted({}), scripted({"quic-datagram", true, true}), {}});
    connectWithQuicPort(*transport);
    auto quic = channel(0);
    quic->receive(transport->queue(), FakeNode::frame(FakeNode::welcomeText()));

    // Both orders run on the same connected channel, so the second round also shows that a
    // finished ping leaves nothing behind that would answer the next.
    for (const bool pongFirst : {true, false}) {
        SCOPED_TRACE(pongFirst ? "pong first" : "probe answer first");
        std::promise<std::vector<bool>> answered;
        auto answers = answered.get_future();
        auto results = std::make_shared<std::vector<bool>>();
        // Two checks in a row share one ping and are answered in order.
        transport->queue().post([&, results] {
            transport->confirmPathAfterNetworkChange([results](bool ok) { results->push_back(ok); });
            transport->confirmPathAfterNetworkChange([&, results](bool ok) {
                results->push_back(ok);
                answered.set_value(*results);
            });
        });
        ASSERT_TRUE(test::waitUntil([&] { return !quic->sentControl().empty(); }));
        const std::string ping = toString(quic->sentControl().back());
        // Skips the 4-byte length prefix and the 24 characters of {"type":"ping","nonce":" and
        // takes the 36 characters of the nonce, which the pong must repeat.
        const std::string nonce = ping.substr(4 + 24, 36);
        const Bytes pong = FakeNode::frame(FakeNode::pongText(nonce));

        if (pongFirst) {
            quic->receive(transport->queue(), pong);
        } else {
            quic->answerProbe(transport->queue());
        }
        // One of the two answers has been handled by now, and the checks must still be open.
        EXPECT_EQ(answers.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        if (pongFirst) {
            quic->answerProbe(transport->queue());
        } else {
            quic->receive(transport->queue(), pong);
        }
        EXPECT_EQ(test::awaitFuture(answers), (std::vector<bool>{true, true}));
        {
            std::lock_guard lock(quic->mutex);
            // One ping served both checks. The frames are read directly because sentControl()
            // would lock the same mutex again. Clearing them makes the next round wait for its own
            // ping instead of finding the old one.
            EXPECT_EQ(quic->controlFrames.size(), 1u);
            quic->controlFrames.clear();
        }
    }
    const auto entries = quic->entries();
    // One probe for each round, not one for each check.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "probe"), 2);

    // The name, the metrics and the packets are the channel's.
    std::promise<std::string> named;
    auto name = named.get_future();
    // The callbacks here and below capture locals by reference, which holds because the test waits
    // for each future before it goes on.
    transport->transportName([&](std::string value) { named.set_value(value); });
    EXPECT_EQ(test::awaitFuture(name), "quic-datagram");
    std::promise<std::map<std::string, std::int64_t>> measured;
    auto metrics = measured.get_future();
    transport->metrics([&](auto values) { measured.set_value(values); });
    const auto values = test::awaitFuture(metrics);
    EXPECT_EQ(values.at("active_transports"), 2);
    EXPECT_EQ(values.at("pending_send_bytes"), 1000);
    EXPECT_EQ(values.at("pending_packets"), 3);
    std::promise<std::optional<Error>> sent;
    auto sendDone = sent.get_future();
    transport->send({FakeNode::ipPacket(40), FakeNode::ipPacket(60)},
                    [&](const std::optional<Error>& error) { sent.set_value(error); });
    // An empty optional means the send went through without an error.
    EXPECT_FALSE(test::awaitFuture(sendDone));
    EXPECT_EQ(quic->entries().back(), "packets 2");
    // A channel that takes packets one by one gets a batch's as a list.
    TunnelPacketBatch batch;
    for (const std::size_t size : {20, 30, 40}) batch.add(FakeNode::ipPacket(size));
    std::promise<std::optional<Error>> batchSent;
    auto batchDone = batchSent.get_future();
    transport->sendBatch(std::move(batch), [&](const std::optional<Error>& error) { batchSent.set_value(error); });
    EXPECT_FALSE(test::awaitFuture(batchDone));
    // The three packets of the batch reach the channel in a single sendPackets() call.
    EXPECT_EQ(quic->entries().back(), "packets 3");
    transport->stop();
    test::drainQueue(transport->queue());
}

TEST_F(TransportChannelTest, PacketsOfADeliveryComeTogetherAndBeforeWhatFollowsThem) {
    auto transport = makeTransport({scripted({}), {}, {}});
    transport->onPolicy = [this](const TunnelPolicyUpdate& update) {
        add(events, "policy " + std::to_string(update.revision));
    };
    // Replaces onPacket: the views are read during the call only.
    transport->onPackets = [this](TunnelTransport::PacketViews packets) {
        std::string entry = "packets";
        for (const auto& packet : packets) {
            // packetFrame() stamps the size into the packet, so the last byte must equal the
            // length; the sizes stay below 256 to fit. A "!" marks a view that starts or ends in
            // the wrong place.
            const bool intact = packet.front() == 0x45 && packet.back() == static_cast<std::uint8_t>(packet.size());
            entry += " " + std::to_string(packet.size()) + (intact ? "" : "!");
        }
        add(events, entry);
    };
    // No QUIC port is given, so the attempt starts with TLS.
    transport->connect(std::nullopt, "127.0.0.1", 443, Bytes{}, token, std::nullopt, std::nullopt);
    auto tls = channel(0);
    auto packetFrame = [](std::size_t size) {
        return FakeNode::frame(FakeNode::ipPacket(size, static_cast<std::uint8_t>(size)));
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };

    // One delivery: the welcome, two packets, a policy, a packet.
    tls->receive(transport->queue(), join({FakeNode::frame(FakeNode::welcomeText()), packetFrame(40), packetFrame(60),
                                           FakeNode::frame(FakeNode::policy(7).dump()), packetFrame(80)}));
    // A frame split over two deliveries comes with the second.
    const Bytes split = join({packetFrame(100), packetFrame(120)});
    // The first frame takes 4 + 100 = 104 bytes, so a cut at 110 leaves the prefix and two bytes
    // of the second one behind it. Packet 100 is delivered at once and 120 after the rest has
    // come.
    tls->receive(transport->queue(), Bytes(split.begin(), split.begin() + 110));
    tls->receive(transport->queue(), Bytes(split.begin() + 110, split.end()));
    // A packet that comes outside the stream is a delivery of its own.
    tls->packet(transport->queue(), FakeNode::ipPacket(30, 30));
    // Packets before a failure still arrive, then the end.
    tls->receive(transport->queue(),
                 join({packetFrame(50), FakeNode::frame(FakeNode::accessErrorText("traffic_exhausted"))}));

    // Waits for the ninth event, the failure, so the comparison sees the finished list.
    ASSERT_TRUE(test::waitUntil([&] { return seen().size() == 9; }));
    EXPECT_EQ(seen(), (std::vector<std::string>{"welcome", "packets 40 60", "policy 7", "packets 80", "packets 100",
                                                "packets 120", "packets 30", "packets 50",
                                                "failure " + std::string(OstaError::trafficExhaustedText)}));
    transport->stop();
    test::drainQueue(transport->queue());
}

}  // namespace
}  // namespace qm
