#pragma once

// The provider's packet loop between the tunnel device and the transport.
// Outbound it is flow-controlled: one read outstanding, one transport send
// per batch, the next read only after the send completed. A read belongs to
// the loop (epoch) it was started in: a completion of an older loop neither
// ends the current one nor sends anything. Inbound packets are checked by
// their version nibble and written one per call with their protocol (2 for
// IPv4, 30 for IPv6). Byte counters count over the attempt.
//
// Threading: every method runs on the provider's state queue; the packet
// flow's and the transport's completions hold the loop weakly and hop back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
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

    virtual ~TunnelPacketLoopOwner() = default;
    virtual bool packetsRunning() const = 0;
    virtual bool packetsReady() const = 0;
    virtual std::int64_t packetsGeneration() const = 0;
    // The device's packet flow; none while there is no device.
    virtual std::shared_ptr<PacketFlow> packetFlow() const = 0;
    // Hands a batch to the current transport; false when there is none.
    virtual bool sendPackets(std::vector<Bytes> packets, SendCompletion completion) = 0;
    virtual void handleInterruption(const Error& error, std::int64_t generation) = 0;
    // Every packet both ways, for the service-connection health.
    virtual void observeServicePacket(const Bytes& packet, bool inbound) = 0;
    // Every accepted inbound packet, for DNS failure events.
    virtual void inspectInboundPacket(const Bytes& packet) = 0;
};

class TunnelPacketLoop : public std::enable_shared_from_this<TunnelPacketLoop> {
public:
    TunnelPacketLoop(SerialQueue queue, std::weak_ptr<TunnelPacketLoopOwner> owner);

    // A new read loop (a start, a terminal failure, a stop): the reads of
    // the old one are stale from now on.
    void newEpoch();
    void startPacketReads();
    // One inbound IP packet from the transport.
    void deliverPacket(Bytes packet, std::int64_t generation);
    // Bytes the transport has put on the wire.
    void addSentBytes(std::int64_t bytes, std::int64_t generation);
    // A new attempt counts from zero.
    void resetCounters();

    const PacketReadGate& packetReads() const noexcept { return packetReads_; }
    std::uint64_t receivedBytes() const noexcept { return receivedBytes_; }
    std::uint64_t sentBytes() const noexcept { return sentBytes_; }

private:
    void forwardPackets(std::vector<Bytes> packets, std::uint64_t epoch);
    void packetsSent(std::int64_t generation, const std::optional<Error>& error);

    SerialQueue queue_;
    std::weak_ptr<TunnelPacketLoopOwner> owner_;
    PacketReadGate packetReads_;
    std::uint64_t receivedBytes_ = 0;
    std::uint64_t sentBytes_ = 0;
};

}  // namespace qm
