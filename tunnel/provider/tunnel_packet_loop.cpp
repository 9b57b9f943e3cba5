/*
 * Moves packets both ways between the device's packet flow and the owner's transport. Outgoing
 * batches are read, cut into pieces that fit one send and sent one after another; the next read
 * starts only after the last piece completes, so a slow transport holds back reading. Incoming
 * batches are filtered and written to the flow in deliverPackets. Reads are matched by epoch and
 * sends by the owner's generation, so late completions from an earlier run are ignored.
 */
#include "tunnel/provider/tunnel_packet_loop.hpp"

#include <algorithm>

#include "tunnel/provider/provider_transport.hpp"

namespace qm {

using PacketView = TunnelPacketLoopOwner::PacketView;

TunnelPacketLoop::TunnelPacketLoop(SerialQueue queue, std::weak_ptr<TunnelPacketLoopOwner> owner)
    : queue_(std::move(queue)), owner_(std::move(owner)) {}

void TunnelPacketLoop::newEpoch() {
    // A read still outstanding will return with the old epoch and be dropped before it can clear
    // the reading flag, so the flag is cleared here. For example, a read begun in epoch 4 is
    // discarded once the epoch is 5.
    ++packetReads_.epoch;
    packetReads_.reading = false;
    pieces_.clear();
}

void TunnelPacketLoop::resetCounters() {
    receivedBytes_ = 0;
    sentBytes_ = 0;
}

void TunnelPacketLoop::startPacketReads() {
    auto owner = owner_.lock();
    // The reading flag allows one outstanding read at a time, which makes repeated calls harmless.
    if (!owner || !owner->packetsRunning() || !owner->packetsReady() || packetReads_.reading) return;
    auto flow = owner->packetFlow();
    if (!flow) return;
    packetReads_.reading = true;
    PacketBatch room;
    room.reserve(0, readRoom_);
    std::weak_ptr<TunnelPacketLoop> weak = weak_from_this();
    flow->readBatch(std::move(room), [weak, queue = queue_, epoch = packetReads_.epoch](PacketBatch packets) mutable {
        // The completion only posts to the loop's queue, so the loop's state is touched there and
        // not wherever the flow calls back.
        queue.post([weak, packets = std::move(packets), epoch]() mutable {
            if (auto self = weak.lock()) self->forwardBatch(std::move(packets), epoch);
        });
    });
}

void TunnelPacketLoop::forwardBatch(PacketBatch packets, std::uint64_t epoch) {
    // This test must precede clearing the flag, or a late batch would mark a newer read as
    // finished.
    if (epoch != packetReads_.epoch) return;
    packetReads_.reading = false;
    // The room only grows: later reads reserve the largest capacity a batch has come back with.
    readRoom_ = std::max(readRoom_, packets.frames().capacity());
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || !owner->packetsReady()) return;
    const auto generation = owner->packetsGeneration();
    // Observation comes before splitting, so packets later left out for their size are still seen.
    packets.forEach([&](PacketView packet) { owner->observeServicePacket(packet, false); });
    pieces_.clear();
    if (packets.frames().size() > ProviderTransport::maxSendBytes) {
        // Copied into pieces that each fit one send (only a batch this large
        // is copied). A packet longer than one send carries is left out, as
        // every channel skips it anyway.
        PacketBatch piece;
        packets.forEach([&](PacketView packet) {
            const auto size = PacketBatch::headerSize + packet.size();
            if (size > ProviderTransport::maxSendBytes) return;
            // Pieces are filled greedily and in order. If the limit were 100 bytes, framed sizes
            // of 60, 30 and 20 would give one piece of 90 and one of 20. An empty piece is never
            // pushed, since a size over the limit has already returned.
            if (piece.frames().size() + size > ProviderTransport::maxSendBytes) {
                pieces_.push_back(std::move(piece));
                piece = PacketBatch();
            }
            if (piece.empty()) piece.reserve(0, ProviderTransport::maxSendBytes);
            piece.add(packet);
        });
        if (!piece.empty()) pieces_.push_back(std::move(piece));
        // With every packet left out there is no send whose completion would resume reading, so it
        // resumes here.
        if (pieces_.empty()) {
            startPacketReads();
            return;
        }
        // The first piece goes now; the rest wait in pieces_ for packetsSent().
        packets = std::move(pieces_.front());
        pieces_.pop_front();
    }
    sendPiece(*owner, std::move(packets), generation);
}

void TunnelPacketLoop::sendPiece(TunnelPacketLoopOwner& owner, PacketBatch packets, std::int64_t generation) {
    std::weak_ptr<TunnelPacketLoop> weak = weak_from_this();
    // Without a transport the loop rests until the next start of reads.
    owner.sendBatch(std::move(packets), [weak, queue = queue_, generation](const std::optional<Error>& error) {
        queue.post([weak, generation, error] {
            if (auto self = weak.lock()) self->packetsSent(generation, error);
        });
    });
}

void TunnelPacketLoop::packetsSent(std::int64_t generation, const std::optional<Error>& error) {
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || generation != owner->packetsGeneration()) return;
    if (error) {
        // The remaining pieces are dropped before the owner reacts, so none follows a failed send.
        // Control then falls through to startPacketReads(), which reads only if the owner is still
        // running and ready.
        pieces_.clear();
        owner->handleInterruption(*error, generation);
    }
    if (!pieces_.empty() && owner->packetsReady()) {
        auto next = std::move(pieces_.front());
        pieces_.pop_front();
        sendPiece(*owner, std::move(next), generation);
        return;
    }
    pieces_.clear();
    startPacketReads();
}

void TunnelPacketLoop::deliverPackets(const PacketBatch& packets, std::int64_t generation) {
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || !owner->packetsReady() || generation != owner->packetsGeneration()) {
        return;
    }
    accepted_.clear();
    std::uint64_t bytes = 0;
    packets.forEach([&](PacketView packet) {
        if (packet.empty()) return;
        // The IP version is the high four bits of the first byte, so 0x45 gives 4 and 0x60 gives
        // 6. The empty check above must come first.
        const int version = packet[0] >> 4;
        if (version != 4 && version != 6) return;
        owner->observeServicePacket(packet, true);
        owner->inspectInboundPacket(packet);
        accepted_.push_back(packet);
        bytes += packet.size();
    });
    auto flow = owner->packetFlow();
    // Bytes count as received only when the flow accepts the write; a missing flow or failed write
    // adds nothing.
    if (flow && !accepted_.empty() && flow->writeBatch(accepted_)) receivedBytes_ += bytes;
    accepted_.clear();
}

void TunnelPacketLoop::addSentBytes(std::int64_t bytes, std::int64_t generation) {
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || !owner->packetsReady() || generation != owner->packetsGeneration()) {
        return;
    }
    // A negative value cast to unsigned would wrap to a huge total, so only positive amounts are
    // added.
    if (bytes > 0) sentBytes_ += static_cast<std::uint64_t>(bytes);
}

}  // namespace qm
