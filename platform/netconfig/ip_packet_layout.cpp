/*
 * Walks a packet front to back, network header first and then transport, and returns where each
 * part ends. The size is checked before the fields it covers are read, and a mismatch ends in no
 * layout.
 */
#include "platform/netconfig/ip_packet_layout.hpp"

namespace qm {

namespace {

std::size_t get16(const std::uint8_t* at) { return (std::size_t{at[0]} << 8) | at[1]; }

}  // namespace

std::optional<IpPacketLayout> IpPacketLayout::read(std::span<const std::uint8_t> packet) {
    IpPacketLayout layout;
    if (packet.empty()) return std::nullopt;
    const int version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < 20) return std::nullopt;
        // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, no options; 0x46 gives 24.
        layout.networkHeader = std::size_t{packet[0] & 0x0Fu} * 4;
        if (layout.networkHeader < 20 || layout.networkHeader > packet.size()) return std::nullopt;
        if (get16(packet.data() + 2) != packet.size()) return std::nullopt;
        // More fragments, or a fragment past the first.
        if ((get16(packet.data() + 6) & 0x3FFF) != 0) return std::nullopt;
        layout.protocol = packet[9];
    } else if (version == 6) {
        if (packet.size() < 40) return std::nullopt;
        layout.ipv6 = true;
        layout.networkHeader = 40;
        // IPv6's length field leaves out its own 40-byte header, where IPv4's total length
        // includes it.
        if (get16(packet.data() + 4) + 40 != packet.size()) return std::nullopt;
        // An extension header's number lands here too, and is refused below as neither TCP nor
        // UDP.
        layout.protocol = packet[6];
    } else {
        return std::nullopt;
    }
    const std::size_t rest = packet.size() - layout.networkHeader;
    const std::uint8_t* transport = packet.data() + layout.networkHeader;
    if (layout.protocol == tcp) {
        if (rest < 20) return std::nullopt;
        // 0x80 gives 8 * 4 = 32: 20 fixed bytes and 12 of options.
        layout.transportHeader = static_cast<std::size_t>(transport[12] >> 4) * 4;
        if (layout.transportHeader < 20 || layout.transportHeader > rest) return std::nullopt;
    } else if (layout.protocol == udp) {
        if (rest < 8) return std::nullopt;
        layout.transportHeader = 8;
        if (get16(transport + 4) != rest) return std::nullopt;
    } else {
        return std::nullopt;
    }
    layout.payload = rest - layout.transportHeader;
    return layout;
}

}  // namespace qm
