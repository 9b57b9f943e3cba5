// The packet loop with a fake packet flow and a recording transport: one
// batch read outstanding, the next only after the send completed, stale read
// loops by epoch, inbound deliveries by version nibble in one write each,
// byte counters.

#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "platform/netconfig/fake_packet_flow.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/provider/tunnel_packet_loop.hpp"

namespace qm {
namespace {

// Drives the packet loop by hand, with a fake flow on the device side and this recording owner in
// place of the tunnel. A delivered read goes through the loop into sendBatch, which stores the
// completion instead of calling it, so a test decides when and how each send ends. Inbound batches
// go the other way, from deliverPackets to the flow. Two numbers guard against late events: the
// owner's generation marks the connection attempt, the loop's epoch marks the run of reads. Loop
// calls are posted to the serial queue, which is drained before results are checked.
class RecordingOwner final : public TunnelPacketLoopOwner {
public:
    bool packetsRunning() const override { return running; }
    bool packetsReady() const override { return ready; }
    std::int64_t packetsGeneration() const override { return generation; }
    std::shared_ptr<PacketFlow> packetFlow() const override { return flow; }
    bool sendBatch(PacketBatch packets, SendCompletion completion) override {
        // A refusal records nothing and drops the completion uncalled, so the loop gets no later
        // signal for this batch.
        if (!transport) return false;
        // The three lists grow together, so one index names the packets, the frames and the
        // completion of the same send.
        sent.push_back(packets.toPackets());
        sentFrames.push_back(packets.frames());
        sends.push_back(std::move(completion));
        return true;
    }
    void handleInterruption(const Error& error, std::int64_t generation) override {
        interruptions.emplace_back(error, generation);
    }
    void observeServicePacket(PacketView packet, bool inbound) override {
        // The bytes are copied out of the view, so the record outlasts the call.
        observed.emplace_back(Bytes(packet.begin(), packet.end()), inbound);
    }
    void inspectInboundPacket(PacketView packet) override { inspected.emplace_back(packet.begin(), packet.end()); }

    // The tests change these fields directly between steps that drain the queue.
    bool running = true;
    bool ready = true;
    bool transport = true;
    std::int64_t generation = 1;
    std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>();
    std::vector<std::vector<Bytes>> sent;
    std::vector<Bytes> sentFrames;
    std::vector<SendCompletion> sends;
    std::vector<std::pair<Error, std::int64_t>> interruptions;
    std::vector<std::pair<Bytes, bool>> observed;
    std::vector<Bytes> inspected;
};

// The high nibble of the first byte is the version: 0x45 gives 4 and 0x60 gives 6. The packets are
// shorter than real headers, and their lengths, 4 and 6, differ so that frame lengths and byte
// counts tell them apart.
const Bytes v4{0x45, 0, 0, 20};
const Bytes v6{0x60, 0, 0, 0, 0, 0};

PacketBatch batchOf(const std::vector<Bytes>& packets) {
    PacketBatch batch;
    for (const auto& packet : packets) batch.add(packet);
    return batch;
}

class PacketLoopTest : public ::testing::Test {
protected:
    void onQueue(std::function<void()> work) {
        queue_.post(std::move(work));
        // Draining before returning lets the caller check the effects on the next line.
        test::drainQueue(queue_, 3);
    }
    void deliverRead(std::vector<Bytes> packets) {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(owner_->flow->deliver(std::move(packets)));
        test::drainQueue(queue_, 3);
    }
    void completeSend(std::size_t index, std::optional<Error> error = std::nullopt) {
        // at() throws when the loop has not made that many sends, instead of calling a completion
        // that does not exist.
        owner_->sends.at(index)(error);
        test::drainQueue(queue_, 3);
    }

    // Order matters: the queue is built on the runtime and the loop on the queue and the owner,
    // and destruction runs the other way round.
    Runtime runtime_{1};
    SerialQueue queue_{runtime_, "state"};
    std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
    std::shared_ptr<TunnelPacketLoop> loop_ = std::make_shared<TunnelPacketLoop>(queue_, owner_);
};

TEST_F(PacketLoopTest, OneReadOutstandingAndTheNextAfterTheSend) {
    onQueue([&] {
        loop_->startPacketReads();
        // The second start finds a read already outstanding and must not begin another.
        loop_->startPacketReads();
    });
    EXPECT_EQ(owner_->flow->readsStarted(), 1);
    deliverRead({v4, v6});
    ASSERT_EQ(owner_->sent.size(), 1u);
    // The batch is checked as packets and then as one stream, where each packet follows its length
    // in four bytes, highest first: 4 + 4 + 4 + 6 = 18 bytes.
    EXPECT_EQ(owner_->sent[0], (std::vector<Bytes>{v4, v6}));
    // The batch the device filled goes to the transport as the stream's frames.
    EXPECT_EQ(owner_->sentFrames[0], (Bytes{0, 0, 0, 4, 0x45, 0, 0, 20, 0, 0, 0, 6, 0x60, 0, 0, 0, 0, 0}));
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
    // The interruption carries the generation the batch was sent under, so the owner can tell
    // which attempt failed.
    EXPECT_EQ(owner_->interruptions[0].second, 1);
    EXPECT_EQ(owner_->flow->readsStarted(), 3);

    // A send completion of an older attempt does nothing.
    deliverRead({v4});
    // The attempt changes between the send and its completion. The batch went out under 1 and the
    // owner is now at 2, so the error must neither interrupt the new attempt nor start a read.
    owner_->generation = 2;
    completeSend(2, OstaError::message("Туннель отключён"));
    EXPECT_EQ(owner_->interruptions.size(), 1u);
    EXPECT_EQ(owner_->flow->readsStarted(), 3);
}

TEST_F(PacketLoopTest, AReadOfAnOlderLoopNeitherEndsTheCurrentOneNorSends) {
    onQueue([&] { loop_->startPacketReads(); });
    // A stop and a new start: the outstanding read is the old loop's.
    onQueue([&] {
        // Moving the epoch lets a new read start although the old one was never answered, hence
        // two reads started.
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
    // No start follows this time, so the outstanding read belongs to the previous epoch and its
    // packets must not be sent.
    onQueue([&] { loop_->newEpoch(); });
    deliverRead({v4});
    EXPECT_EQ(owner_->sent.size(), 1u);
    EXPECT_EQ(loop_->packetReads().epoch, epochBefore + 1);
}

TEST_F(PacketLoopTest, PacketsReadWhileReconnectingAreDropped) {
    onQueue([&] { loop_->startPacketReads(); });
    // Readiness is lost while a read is outstanding. The batch is dropped on arrival and the loop
    // stops reading, so it takes a new start to resume.
    owner_->ready = false;
    deliverRead({v4});
    EXPECT_TRUE(owner_->sent.empty());
    EXPECT_FALSE(loop_->packetReads().reading);
    onQueue([&] { loop_->startPacketReads(); });
    // A start while not ready is ignored, so the count stays at 1.
    EXPECT_EQ(owner_->flow->readsStarted(), 1);
    owner_->ready = true;
    onQueue([&] { loop_->startPacketReads(); });
    EXPECT_EQ(owner_->flow->readsStarted(), 2);

    // Without a transport the loop rests.
    owner_->transport = false;
    deliverRead({v4});
    // sendBatch returned false, so no completion will come to trigger the next read.
    EXPECT_FALSE(owner_->flow->readOutstanding());
    EXPECT_EQ(owner_->flow->readsStarted(), 2);
}

TEST_F(PacketLoopTest, ABatchLargerThanOneSendGoesInPiecesBeforeTheNextRead) {
    struct Case {
        const char* name;
        std::size_t packets;
        std::vector<std::size_t> pieces;  // packets per send
    };
    // 1,280-byte packets take 1,284 bytes of frames: 204 fit one send of 262,144.
    const std::vector<Case> cases = {
        {"fits exactly", 204, {204}},
        {"one over", 205, {204, 1}},
        {"several pieces", 500, {204, 204, 92}},
    };
    // The owner's records are not cleared between cases, so both counters run on through the whole
    // test; sends is also the index of the next expected send.
    std::size_t sends = 0;
    int reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onQueue([&] { loop_->startPacketReads(); });
        ++reads;
        std::vector<Bytes> packets;
        for (std::size_t i = 0; i < c.packets; ++i) {
            // The fill is the low byte of the index, so neighbouring packets differ and swapped
            // ones would be noticed.
            Bytes packet(1280, static_cast<std::uint8_t>(i));
            packet[0] = 0x45;
            packets.push_back(std::move(packet));
        }
        deliverRead(packets);
        std::vector<Bytes> sent;
        for (std::size_t piece = 0; piece < c.pieces.size(); ++piece) {
            // Exactly one piece more than before: the next piece waits for the completion of the
            // one ahead of it. With 205 packets, 204 take 261,936 bytes and one more would make
            // 263,220, over the limit.
            ASSERT_EQ(owner_->sent.size(), sends + 1);
            EXPECT_EQ(owner_->sent[sends].size(), c.pieces[piece]);
            EXPECT_LE(owner_->sentFrames[sends].size(), 262144u);
            sent.insert(sent.end(), owner_->sent[sends].begin(), owner_->sent[sends].end());
            // No read while pieces are left.
            EXPECT_FALSE(owner_->flow->readOutstanding());
            // Completes the current piece and moves the index on. This releases the next piece or,
            // after the last, the next read.
            completeSend(sends++);
        }
        EXPECT_EQ(sent, packets);
        EXPECT_EQ(owner_->flow->readsStarted(), ++reads);
        // The next case starts a loop of its own.
        onQueue([&] { loop_->newEpoch(); });
    }

    // A failed piece interrupts the attempt and drops the rest of the batch.
    onQueue([&] { loop_->startPacketReads(); });
    deliverRead(std::vector<Bytes>(300, Bytes(1280, 0x45)));
    completeSend(sends, OstaError::message("Туннель отключён"));
    EXPECT_EQ(owner_->interruptions.size(), 1u);
    // 300 packets split into 204 and 96. The first piece failed, so the 96 are never sent, yet
    // reading resumes.
    EXPECT_EQ(owner_->sent.size(), sends + 1);
    EXPECT_TRUE(owner_->flow->readOutstanding());
}

TEST_F(PacketLoopTest, EveryReadGetsRoomForTheLargestBatchSoFar) {
    onQueue([&] { loop_->startPacketReads(); });
    const auto first = owner_->flow->lastReadRoom();
    EXPECT_GE(first, 65536u);
    // A read larger than the room grows it; the reads after it start that large.
    deliverRead(std::vector<Bytes>(100, Bytes(1280, 0x45)));
    completeSend(0);
    // With four header bytes each, 100 packets need 128,400 bytes, well above the 65,536 required
    // of the first read.
    EXPECT_GE(owner_->flow->lastReadRoom(), 100u * (1280 + PacketBatch::headerSize));
}

TEST_F(PacketLoopTest, InboundPacketsByVersionInOneWritePerDelivery) {
    struct Case {
        const char* name;
        std::vector<Bytes> delivery;
        std::int64_t generation;
        std::vector<Bytes> written;
    };
    const std::vector<Case> cases = {
        {"both versions, in order", {v4, v6}, 1, {v4, v6}},
        {"empty and unknown versions left out", {Bytes{}, v6, Bytes{0x10, 0, 0}, v4}, 1, {v6, v4}},
        {"nothing acceptable: no write", {Bytes{0x70, 1}}, 1, {}},
        {"an older attempt's", {v4}, 0, {}},
    };
    // Write calls and received bytes add up over all cases, as the flow and the loop do not reset
    // between them.
    std::size_t writes = 0;
    std::uint64_t received = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_->observed.clear();
        owner_->inspected.clear();
        // The flow keeps every packet written so far, so this case's own begin at this index.
        const auto before = owner_->flow->written().size();
        onQueue([&] { loop_->deliverPackets(batchOf(c.delivery), c.generation); });
        const auto all = owner_->flow->written();
        std::vector<Bytes> written;
        for (auto i = before; i < all.size(); ++i) {
            written.push_back(all[i].packet);
            // The protocol number follows the version nibble: 30 for version 6, 2 for version 4.
            EXPECT_EQ(all[i].protocol, (all[i].packet[0] >> 4) == 6 ? 30 : 2);
        }
        EXPECT_EQ(written, c.written);
        // A delivery with nothing acceptable must not reach the flow even as an empty write.
        if (!c.written.empty()) ++writes;
        EXPECT_EQ(owner_->flow->writeCalls().size(), writes);
        if (!c.written.empty()) {
            EXPECT_EQ(owner_->flow->writeCalls().back(), c.written.size());
        }
        // Observed and inspected are the accepted packets only.
        EXPECT_EQ(owner_->inspected, c.written);
        ASSERT_EQ(owner_->observed.size(), c.written.size());
        for (const auto& [packet, inbound] : owner_->observed) EXPECT_TRUE(inbound);
        // Only accepted packets count: 4 + 6 = 10 bytes after the first case, 20 after the second,
        // then no change.
        for (const auto& packet : c.written) received += packet.size();
        EXPECT_EQ(loop_->receivedBytes(), received);
    }
}

TEST_F(PacketLoopTest, ByteCounters) {
    onQueue([&] {
        // The second argument is the generation. The owner is at 1, so the 100 bytes count and the
        // 50 do not.
        loop_->addSentBytes(100, 1);
        loop_->addSentBytes(50, 0);  // an older attempt's
        loop_->deliverPackets(batchOf({v4}), 1);
    });
    EXPECT_EQ(loop_->sentBytes(), 100u);
    EXPECT_EQ(loop_->receivedBytes(), v4.size());

    // A refused write is not counted.
    owner_->flow->refuseWrites(true);
    // Had the refused write counted, the total would be 4 + 10 = 14.
    onQueue([&] { loop_->deliverPackets(batchOf({v4, v6}), 1); });
    EXPECT_EQ(loop_->receivedBytes(), v4.size());
    onQueue([&] { loop_->resetCounters(); });
    EXPECT_EQ(loop_->receivedBytes(), 0u);
    EXPECT_EQ(loop_->sentBytes(), 0u);
}

}  // namespace
}  // namespace qm
