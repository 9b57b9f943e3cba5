#include "tunnel/provider/tunnel_packet_loop.hpp"

#include <algorithm>

namespace qm {

using PacketView = TunnelPacketLoopOwner::PacketView;

TunnelPacketLoop::TunnelPacketLoop(SerialQueue queue, std::weak_ptr<TunnelPacketLoopOwner> owner)
    : queue_(std::move(queue)), owner_(std::move(owner)) {}

void TunnelPacketLoop::newEpoch() {
    ++packetReads_.epoch;
    packetReads_.reading = false;
}

void TunnelPacketLoop::resetCounters() {
    receivedBytes_ = 0;
    sentBytes_ = 0;
}

void TunnelPacketLoop::startPacketReads() {
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || !owner->packetsReady() || packetReads_.reading) return;
    auto flow = owner->packetFlow();
    if (!flow) return;
    packetReads_.reading = true;
    PacketBatch room;
    room.reserve(0, readRoom_);
    std::weak_ptr<TunnelPacketLoop> weak = weak_from_this();
    flow->readBatch(std::move(room), [weak, queue = queue_, epoch = packetReads_.epoch](PacketBatch packets) mutable {
        queue.post([weak, packets = std::move(packets), epoch]() mutable {
            if (auto self = weak.lock()) self->forwardBatch(std::move(packets), epoch);
        });
    });
}

void TunnelPacketLoop::forwardBatch(PacketBatch packets, std::uint64_t epoch) {
    if (epoch != packetReads_.epoch) return;
    packetReads_.reading = false;
    readRoom_ = std::max(readRoom_, packets.frames().capacity());
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || !owner->packetsReady()) return;
    const auto generation = owner->packetsGeneration();
    packets.forEach([&](PacketView packet) { owner->observeServicePacket(packet, false); });
    std::weak_ptr<TunnelPacketLoop> weak = weak_from_this();
    // Without a transport the loop rests until the next start of reads.
    owner->sendBatch(std::move(packets), [weak, queue = queue_, generation](const std::optional<Error>& error) {
        queue.post([weak, generation, error] {
            if (auto self = weak.lock()) self->packetsSent(generation, error);
        });
    });
}

void TunnelPacketLoop::packetsSent(std::int64_t generation, const std::optional<Error>& error) {
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || generation != owner->packetsGeneration()) return;
    if (error) owner->handleInterruption(*error, generation);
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
        const int version = packet[0] >> 4;
        if (version != 4 && version != 6) return;
        owner->observeServicePacket(packet, true);
        owner->inspectInboundPacket(packet);
        accepted_.push_back(packet);
        bytes += packet.size();
    });
    auto flow = owner->packetFlow();
    if (flow && !accepted_.empty() && flow->writeBatch(accepted_)) receivedBytes_ += bytes;
    accepted_.clear();
}

void TunnelPacketLoop::addSentBytes(std::int64_t bytes, std::int64_t generation) {
    auto owner = owner_.lock();
    if (!owner || !owner->packetsRunning() || !owner->packetsReady() || generation != owner->packetsGeneration()) {
        return;
    }
    if (bytes > 0) sentBytes_ += static_cast<std::uint64_t>(bytes);
}

}  // namespace qm
