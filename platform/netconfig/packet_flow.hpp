#pragma once

// The tunnel's packet flow: IP packets the machine sends into the tunnel
// (read in batches) and packets from the tunnel handed to the machine (one
// write per packet). Protocol numbers are the platform's address families:
// 2 for IPv4, 30 for IPv6.

#include <functional>
#include <vector>

#include "platform/core/bytes.hpp"

namespace qm {

inline constexpr int packetProtocolIPv4 = 2;
inline constexpr int packetProtocolIPv6 = 30;

class PacketFlow {
public:
    using ReadHandler = std::function<void(std::vector<Bytes> packets, std::vector<int> protocols)>;

    virtual ~PacketFlow() = default;
    // Calls `handler` once, on any thread, with the next batch (at least one
    // packet). The caller keeps at most one read outstanding; a read still
    // outstanding when the flow closes never completes.
    virtual void readPackets(ReadHandler handler) = 0;
    // Hands packets to the machine; false when any could not be written.
    virtual bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) = 0;
};

}  // namespace qm
