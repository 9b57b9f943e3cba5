#pragma once

// IP packets to send, gathered in one buffer as the frames of the tunnel stream.

#include "platform/netconfig/packet_batch.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {

// The packet flow's batch is laid out as the stream's frames, so a stream
// channel writes what the device read with no copy per packet.
using TunnelPacketBatch = PacketBatch;
static_assert(PacketBatch::headerSize == TunnelFrame::headerSize);

}  // namespace qm
