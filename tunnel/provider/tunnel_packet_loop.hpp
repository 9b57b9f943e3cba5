#pragma once

// The provider's packet loop between the tunnel device and the transport.
// Outbound it is flow-controlled: one read outstanding, one transport send
// per batch, the next read only after the send completed. A batch larger
// than one send carries goes in pieces, each after the previous one
// completed, so no packet of it is left unsent. A read belongs to
// the loop (epoch) it was started in: a completion of an older loop neither
// ends the current one nor sends anything. Inbound, the packets of one
// delivery are checked by their version nibble and the accepted ones written
// to the device in one call. Byte counters count over the attempt.
//
// Packets travel in one buffer each way (PacketBatch): the device's read
// fills it in place and the transport takes it as it is, and the observers
// see every packet as a view, so the hot path makes no allocation or copy
// per packet.
//
// Threading: every method runs on the provider's state queue; the packet
// flow's and the transport's completions hold the loop weakly and hop back.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/netconfig/packet_batch.hpp"
#include "platform/netconfig/packet_flow.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

// The guard of the packet read loop.
struct PacketReadGate {
    std::uint64_t epoch = 0;
    bool reading = false;
};

// What the loop needs of the provider that owns it.
class TunnelPacketLoopOwner {
public:
    using SendCompletion = std::function<void(const std::optional<Error>& error)>;
    using PacketView = std::span<const std::uint8_t>;

    virtual ~TunnelPacketLoopOwner() = default;
    virtual bool packetsRunning() const = 0;
    virtual bool packetsReady() const = 0;
    virtual std::int64_t packetsGeneration() const = 0;
    // The device's packet flow; none while there is no device.
    virtual std::shared_ptr<PacketFlow> packetFlow() const = 0;
    // Hands a batch to the current transport; false when there is none.
    virtual bool sendBatch(PacketBatch packets, SendCompletion completion) = 0;
    virtual void handleInterruption(const Error& error, std::int64_t generation) = 0;
    // Every packet both ways, for the service-connection health.
    virtual void observeServicePacket(PacketView packet, bool inbound) = 0;
    // Every accepted inbound packet, for DNS failure events.
    virtual void inspectInboundPacket(PacketView packet) = 0;
};

class TunnelPacketLoop : public std::enable_shared_from_this<TunnelPacketLoop> {
public:
    TunnelPacketLoop(SerialQueue queue, std::weak_ptr<TunnelPacketLoopOwner> owner);

    // A new read loop (a start, a terminal failure, a stop): the reads of
    // the old one are stale from now on.
    void newEpoch();
    void startPacketReads();
    // The IP packets of one delivery from the transport.
    void deliverPackets(const PacketBatch& packets, std::int64_t generation);
    // Bytes the transport has put on the wire.
    void addSentBytes(std::int64_t bytes, std::int64_t generation);
    // A new attempt counts from zero.
    void resetCounters();

    const PacketReadGate& packetReads() const noexcept { return packetReads_; }
    std::uint64_t receivedBytes() const noexcept { return receivedBytes_; }
    std::uint64_t sentBytes() const noexcept { return sentBytes_; }

private:
    void forwardBatch(PacketBatch packets, std::uint64_t epoch);
    void sendPiece(TunnelPacketLoopOwner& owner, PacketBatch packets, std::int64_t generation);
    void packetsSent(std::int64_t generation, const std::optional<Error>& error);

    SerialQueue queue_;
    std::weak_ptr<TunnelPacketLoopOwner> owner_;
    PacketReadGate packetReads_;
    std::uint64_t receivedBytes_ = 0;
    std::uint64_t sentBytes_ = 0;
    // Room for the next read: the transport keeps each batch it sends, so
    // every read gets a buffer as large as the largest batch so far at once
    // rather than growing one packet at a time.
    std::size_t readRoom_ = 65536;
    // The pieces of a large batch still to send, after the one in flight.
    std::deque<PacketBatch> pieces_;
    // The accepted packets of the delivery being written; kept for its room.
    std::vector<TunnelPacketLoopOwner::PacketView> accepted_;
};

}  // namespace qm
