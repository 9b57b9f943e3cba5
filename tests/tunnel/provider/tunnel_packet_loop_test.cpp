// The packet loop with a fake packet flow and a recording transport: one
// read outstanding, the next only after the send completed, stale read loops
// by epoch, inbound packets by version nibble, byte counters.

#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "platform/netconfig/fake_packet_flow.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/provider/tunnel_packet_loop.hpp"

namespace qm {
namespace {

class RecordingOwner final : public TunnelPacketLoopOwner {
public:
    bool packetsRunning() const override { return running; }
    bool packetsReady() const override { return ready; }
    std::int64_t packetsGeneration() const override { return generation; }
    std::shared_ptr<PacketFlow> packetFlow() const override { return flow; }
    bool sendPackets(std::vector<Bytes> packets, SendCompletion completion) override {
        if (!transport) return false;
        sent.push_back(std::move(packets));
        sends.push_back(std::move(completion));
        return true;
    }
    void handleInterruption(const Error& error, std::int64_t generation) override {
        interruptions.emplace_back(error, generation);
    }
    void observeServicePacket(const Bytes& packet, bool inbound) override { observed.emplace_back(packet, inbound); }
    void inspectInboundPacket(const Bytes& packet) override { inspected.push_back(packet); }

    bool running = true;
    bool ready = true;
    bool transport = true;
    std::int64_t generation = 1;
    std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>();
    std::vector<std::vector<Bytes>> sent;
    std::vector<SendCompletion> sends;
    std::vector<std::pair<Error, std::int64_t>> interruptions;
    std::vector<std::pair<Bytes, bool>> observed;
    std::vector<Bytes> inspected;
};

const Bytes v4{0x45, 0, 0, 20};
const Bytes v6{0x60, 0, 0, 0, 0, 0};

class PacketLoopTest : public ::testing::Test {
protected:
    void onQueue(std::function<void()> work) {
        queue_.post(std::move(work));
        test::drainQueue(queue_, 3);
    }
    void deliverRead(std::vector<Bytes> packets) {
        ASSERT_TRUE(owner_->flow->deliver(std::move(packets)));
        test::drainQueue(queue_, 3);
    }
    void completeSend(std::size_t index, std::optional<Error> error = std::nullopt) {
        owner_->sends.at(index)(error);
        test::drainQueue(queue_, 3);
    }

    Runtime runtime_{1};
    SerialQueue queue_{runtime_, "state"};
    std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
    std::shared_ptr<TunnelPacketLoop> loop_ = std::make_shared<TunnelPacketLoop>(queue_, owner_);
};

TEST_F(PacketLoopTest, OneReadOutstandingAndTheNextAfterTheSend) {
    onQueue([&] {
        loop_->startPacketReads();
        loop_->startPacketReads();
    });
    EXPECT_EQ(owner_->flow->readsStarted(), 1);
    deliverRead({v4, v6});
    ASSERT_EQ(owner_->sent.size(), 1u);
    EXPECT_EQ(owner_->sent[0], (std::vector<Bytes>{v4, v6}));
    EXPECT_EQ(owner_->observed, (std::vector<std::pair<Bytes, bool>>{{v4, false}, {v6, false}}));
    // No new read until the transport took the batch.
    EXPECT_FALSE(owner_->flow->readOutstanding());
    completeSend(0);
    EXPECT_TRUE(owner_->flow->readOutstanding());
    EXPECT_EQ(owner_->flow->readsStarted(), 2);

    // A failed send interrupts the attempt and reading goes on.
    deliverRead({v4});
    completeSend(1, OstaError::message("Туннель отключён"));
    ASSERT_EQ(owner_->interruptions.size(), 1u);
    EXPECT_EQ(owner_->interruptions[0].second, 1);
    EXPECT_EQ(owner_->flow->readsStarted(), 3);

    // A send completion of an older attempt does nothing.
    deliverRead({v4});
    owner_->generation = 2;
    completeSend(2, OstaError::message("Туннель отключён"));
    EXPECT_EQ(owner_->interruptions.size(), 1u);
    EXPECT_EQ(owner_->flow->readsStarted(), 3);
}

TEST_F(PacketLoopTest, AReadOfAnOlderLoopNeitherEndsTheCurrentOneNorSends) {
    onQueue([&] { loop_->startPacketReads(); });
    // A stop and a new start: the outstanding read is the old loop's.
    onQueue([&] {
        loop_->newEpoch();
        loop_->startPacketReads();
    });
    EXPECT_EQ(owner_->flow->readsStarted(), 2);
    deliverRead({v4});  // answers the newest handler, of the current loop
    EXPECT_EQ(owner_->sent.size(), 1u);

    // A completion carrying an older epoch is ignored.
    onQueue([&] {
        loop_->newEpoch();
        loop_->startPacketReads();
    });
    const auto epochBefore = loop_->packetReads().epoch;
    onQueue([&] { loop_->newEpoch(); });
    deliverRead({v4});
    EXPECT_EQ(owner_->sent.size(), 1u);
    EXPECT_EQ(loop_->packetReads().epoch, epochBefore + 1);
}

TEST_F(PacketLoopTest, PacketsReadWhileReconnectingAreDropped) {
    onQueue([&] { loop_->startPacketReads(); });
    owner_->ready = false;
    deliverRead({v4});
    EXPECT_TRUE(owner_->sent.empty());
    EXPECT_FALSE(loop_->packetReads().reading);
    onQueue([&] { loop_->startPacketReads(); });
    EXPECT_EQ(owner_->flow->readsStarted(), 1);
    owner_->ready = true;
    onQueue([&] { loop_->startPacketReads(); });
    EXPECT_EQ(owner_->flow->readsStarted(), 2);

    // Without a transport the loop rests.
    owner_->transport = false;
    deliverRead({v4});
    EXPECT_FALSE(owner_->flow->readOutstanding());
    EXPECT_EQ(owner_->flow->readsStarted(), 2);
}

TEST_F(PacketLoopTest, InboundPacketsByVersionAndCounters) {
    onQueue([&] {
        loop_->deliverPacket(v4, 1);
        loop_->deliverPacket(v6, 1);
        loop_->deliverPacket({}, 1);
        loop_->deliverPacket({0x10, 0, 0}, 1);
        loop_->deliverPacket(v4, 0);  // an older attempt's
        loop_->addSentBytes(100, 1);
        loop_->addSentBytes(50, 0);
    });
    const auto written = owner_->flow->written();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].packet, v4);
    EXPECT_EQ(written[0].protocol, 2);
    EXPECT_EQ(written[1].packet, v6);
    EXPECT_EQ(written[1].protocol, 30);
    EXPECT_EQ(owner_->inspected, (std::vector<Bytes>{v4, v6}));
    EXPECT_EQ(owner_->observed, (std::vector<std::pair<Bytes, bool>>{{v4, true}, {v6, true}}));
    EXPECT_EQ(loop_->receivedBytes(), v4.size() + v6.size());
    EXPECT_EQ(loop_->sentBytes(), 100u);

    // A refused write is not counted.
    owner_->flow->refuseWrites(true);
    onQueue([&] { loop_->deliverPacket(v4, 1); });
    EXPECT_EQ(loop_->receivedBytes(), v4.size() + v6.size());
    onQueue([&] { loop_->resetCounters(); });
    EXPECT_EQ(loop_->receivedBytes(), 0u);
    EXPECT_EQ(loop_->sentBytes(), 0u);
}

}  // namespace
}  // namespace qm
