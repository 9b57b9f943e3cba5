/*
 * Default batch versions of reading and writing, for flows that only handle lists: both copy each
 * packet and pass on to readPackets or writePackets.
 */
#include "platform/netconfig/packet_flow.hpp"

#include <memory>

namespace qm {

void PacketFlow::readBatch(PacketBatch room, BatchReadHandler handler) {
    // Shared, because std::function may copy the callback; the copies then refer to one buffer.
    auto batch = std::make_shared<PacketBatch>(std::move(room));
    batch->clear();
    readPackets([batch, handler = std::move(handler)](std::vector<Bytes> packets, std::vector<int> /*protocols*/) {
        for (const auto& packet : packets) batch->add(packet);
        handler(std::move(*batch));
    });
}

bool PacketFlow::writeBatch(PacketViews packets) {
    std::vector<Bytes> list;
    std::vector<int> protocols;
    list.reserve(packets.size());
    protocols.reserve(packets.size());
    for (const auto packet : packets) {
        list.emplace_back(packet.begin(), packet.end());
        // The top four bits of the first byte are the IP version: 0x60 gives 6. Anything else,
        // even an empty packet, is labelled IPv4.
        protocols.push_back(!packet.empty() && (packet[0] >> 4) == 6 ? packetProtocolIPv6 : packetProtocolIPv4);
    }
    return writePackets(list, protocols);
}

}  // namespace qm
