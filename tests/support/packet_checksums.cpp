/*
 * Fills in and verifies Internet checksums in raw IP packets, telling the version by the first
 * nibble. Both directions share one ones' complement sum: filling stores the complement of the sum
 * taken with the field at zero, so verifying sums the same bytes, field included, and expects
 * 0xFFFF. The transport length comes from the packet's real size, not its length fields. Packets
 * must be long enough for the headers read here.
 */
#include "tests/support/packet_checksums.hpp"

#include <cstdint>

namespace qm::test {
namespace {

// Adds big-endian words and folds the carry back each round: FF FF 00 02 gives 0x10001, then
// 0x0002. An odd last byte counts as the high half, so AB adds 0xAB00.
std::uint16_t sumOf(const Bytes& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

bool ipv6(const Bytes& packet) { return (packet[0] >> 4) == 6; }
// IPv4 counts its header in 32-bit words: 0x45 gives 5 * 4 = 20. IPv6 is taken as a bare 40 bytes,
// with the transport header right behind.
std::size_t networkLength(const Bytes& packet) { return ipv6(packet) ? 40 : (packet[0] & 0x0F) * 4u; }
std::uint8_t protocolOf(const Bytes& packet) { return ipv6(packet) ? packet[6] : packet[9]; }
std::size_t checksumAt(const Bytes& packet) { return networkLength(packet) + (protocolOf(packet) == 6 ? 16 : 6); }

// The pseudo-header followed by the transport header and payload.
Bytes covered(const Bytes& packet) {
    const std::size_t start = networkLength(packet);
    const std::size_t length = packet.size() - start;
    Bytes bytes;
    if (ipv6(packet)) {
        bytes.insert(bytes.end(), packet.begin() + 8, packet.begin() + 40);
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        bytes.insert(bytes.end(), {0, 0, 0, protocolOf(packet)});
    } else {
        bytes.insert(bytes.end(), packet.begin() + 12, packet.begin() + 20);
        bytes.insert(bytes.end(), {0, protocolOf(packet), static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)});
    }
    bytes.insert(bytes.end(), packet.begin() + static_cast<std::ptrdiff_t>(start), packet.end());
    return bytes;
}

}  // namespace

bool networkChecksumValid(const Bytes& packet) {
    if (ipv6(packet)) return true;
    return sumOf(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(networkLength(packet)))) == 0xFFFF;
}

bool transportChecksumValid(const Bytes& packet) { return sumOf(covered(packet)) == 0xFFFF; }

Bytes withChecksums(Bytes packet) {
    if (!ipv6(packet)) {
        packet[10] = packet[11] = 0;
        const auto header = static_cast<std::uint16_t>(
            ~sumOf(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(networkLength(packet)))));
        packet[10] = static_cast<std::uint8_t>(header >> 8);
        packet[11] = static_cast<std::uint8_t>(header);
    }
    const std::size_t at = checksumAt(packet);
    packet[at] = packet[at + 1] = 0;
    auto checksum = static_cast<std::uint16_t>(~sumOf(covered(packet)));
    // Zero in a UDP checksum means none was computed; 0xFFFF is the other ones' complement zero,
    // so the sum still verifies.
    if (checksum == 0) checksum = 0xFFFF;
    packet[at] = static_cast<std::uint8_t>(checksum >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(checksum);
    return packet;
}

}  // namespace qm::test
