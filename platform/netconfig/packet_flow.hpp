#pragma once

// The tunnel's packet flow: IP packets the machine sends into the tunnel
// (read in batches) and packets from the tunnel handed to the machine.
// Protocol numbers are the platform's address families: 2 for IPv4, 30 for
// IPv6.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/netconfig/packet_batch.hpp"

namespace qm {

inline constexpr int packetProtocolIPv4 = 2;
inline constexpr int packetProtocolIPv6 = 30;

class PacketFlow {
public:
    using ReadHandler = std::function<void(std::vector<Bytes> packets, std::vector<int> protocols)>;
    using BatchReadHandler = std::function<void(PacketBatch batch)>;
    // IP packets handed over together, each a view of bytes the caller owns.
    using PacketViews = std::span<const std::span<const std::uint8_t>>;

    virtual ~PacketFlow() = default;
    // Calls `handler` once, on any thread, with the next batch (at least one
    // packet). The caller keeps at most one read outstanding; a read still
    // outstanding when the flow closes never completes.
    virtual void readPackets(ReadHandler handler) = 0;
    // Hands packets to the machine; false when any could not be written.
    virtual bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) = 0;

    // The same read into one buffer: `room` is emptied and filled (its
    // capacity reused), every packet at most the tunnel's MTU, and handed
    // to `handler`, which may give it back to the next read. The same rules
    // as readPackets. The default reads a list and copies it over.
    virtual void readBatch(PacketBatch room, BatchReadHandler handler);
    // The same write from views: a flow that can may hand the machine
    // several packets of one flow in one write. Every packet is an IPv4 or
    // IPv6 packet (the caller checked the version). The default writes them
    // as a list.
    virtual bool writeBatch(PacketViews packets);
};

}  // namespace qm
