/*
 * Turns one read from the device, a virtio header and a packet, into packets with complete
 * checksums. An ordinary packet passes through whole, with a partial checksum finished in place. A
 * large TCP or UDP packet is checked against its virtio header and cut into segments, each with a
 * copy of the headers whose lengths, numbering, flags and checksums are then rewritten. When the
 * batch runs out of room, split() reports how far it came, and the caller passes the same bytes
 * again with the index of the next segment.
 */
#include "platform/netconfig/tun_segmenter.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/netconfig/internet_checksum.hpp"
#include "platform/netconfig/ip_packet_layout.hpp"
#include "platform/netconfig/virtio_net_header.hpp"

namespace qm {

namespace {

// Flag bits in byte 13 of the TCP header; the two offsets below count from the start of the
// transport header.
constexpr std::uint8_t tcpFin = 0x01;
constexpr std::uint8_t tcpPsh = 0x08;
constexpr std::uint8_t tcpCwr = 0x80;
constexpr std::size_t tcpChecksumAt = 16;
constexpr std::size_t udpChecksumAt = 6;

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }
std::uint32_t get32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}
void put32(std::uint8_t* at, std::uint32_t value) {
    put16(at, static_cast<std::uint16_t>(value >> 16));
    put16(at + 2, static_cast<std::uint16_t>(value));
}

// A checksum of zero means "none" to UDP; a computed zero is sent as its
// other form, all ones, which is the same to TCP.
std::uint16_t stored(std::uint16_t checksum) { return checksum == 0 ? 0xFFFF : checksum; }

// The sum of the pseudo-header TCP and UDP checksums start from.
InternetChecksum pseudoHeader(const std::uint8_t* packet, const IpPacketLayout& layout, std::size_t transportLength) {
    InternetChecksum sum;
    if (layout.ipv6) {
        // Source and destination address together: 32 bytes from offset 8 in IPv6, 8 bytes from
        // offset 12 in IPv4.
        sum.add({packet + 8, 32});
        sum.add32(static_cast<std::uint32_t>(transportLength));
    } else {
        sum.add({packet + 12, 8});
        sum.add16(static_cast<std::uint16_t>(transportLength));
    }
    sum.add16(layout.protocol);
    return sum;
}

// The header's promise about the packet, checked against the packet itself.
bool fitsLayout(const VirtioNetHeader& header, const IpPacketLayout& layout) {
    // The ECN mark is a bit on top of the type. It is masked off for the switch and then accepted
    // with TCP but not with UDP.
    const std::uint8_t type = header.gsoType & ~VirtioNetHeader::gsoEcn;
    if ((header.flags & VirtioNetHeader::needsChecksum) == 0 || header.gsoSize == 0) return false;
    // The cutting below goes by the layout alone, so the header must place the transport header at
    // the same offset.
    if (header.checksumStart != layout.networkHeader) return false;
    switch (type) {
    case VirtioNetHeader::gsoTcpV4:
    case VirtioNetHeader::gsoTcpV6:
        return layout.protocol == IpPacketLayout::tcp && layout.ipv6 == (type == VirtioNetHeader::gsoTcpV6) &&
               header.checksumOffset == tcpChecksumAt;
    case VirtioNetHeader::gsoUdpL4:
        return layout.protocol == IpPacketLayout::udp && (header.gsoType & VirtioNetHeader::gsoEcn) == 0 &&
               header.checksumOffset == udpChecksumAt;
    default:
        return false;
    }
}

}  // namespace

// Returns the number of packets added by this call and whether the read is used up. `first` is the
// number of segments already handed out by earlier calls.
TunSegmenter::Progress TunSegmenter::split(std::span<std::uint8_t> read, PacketBatch& batch, Room room,
                                           std::size_t first) {
    const auto header = VirtioNetHeader::parse(read);
    if (!header) return refuse();
    const std::span<std::uint8_t> packet = read.subspan(VirtioNetHeader::size);
    if (packet.empty()) return refuse();
    if (room.packets == 0) return {0, false};

    if (header->gsoType == VirtioNetHeader::gsoNone) {
        // Room is checked before the checksum is touched: finishing it overwrites the partial sum,
        // so a second pass over the same bytes would give a wrong result.
        if (PacketBatch::headerSize + packet.size() > room.bytes) return {0, false};
        if (header->flags & VirtioNetHeader::needsChecksum) {
            const std::size_t start = header->checksumStart;
            const std::size_t at = start + header->checksumOffset;
            // Both checksum bytes must lie inside the packet. With start 20 and offset 16 the
            // field is at 36, so at least 38 bytes are needed.
            if (start >= packet.size() || at + 2 > packet.size()) return refuse();
            // The field holds the pseudo-header's sum; the rest is summed here.
            InternetChecksum sum;
            sum.add(packet.subspan(start));
            put16(packet.data() + at, stored(sum.value()));
        }
        batch.add(packet);
        return {1, true};
    }

    const auto layout = IpPacketLayout::read(packet);
    if (!layout || !fitsLayout(*header, *layout)) return refuse();
    const std::size_t headers = layout->headers();
    const std::size_t mtu = this->mtu();
    // Leaves at least one payload byte per segment; otherwise the subtraction below could wrap, or
    // the division by `segment` could be by zero.
    if (headers >= mtu) return refuse();
    std::size_t segment = header->gsoSize;
    if (headers + segment > mtu) {
        // TCP takes smaller segments; a UDP datagram is one message and
        // cannot be cut further.
        if (layout->protocol != IpPacketLayout::tcp) return refuse();
        // With an MTU of 1280 and 40 bytes of headers, a segment size of 1460 shrinks to 1240.
        segment = mtu - headers;
    }
    const std::size_t total = layout->payload;
    // Rounds up: 3000 payload bytes in segments of 1240 make 3 packets. A packet without payload
    // still yields one, made of headers only.
    const std::size_t count = total == 0 ? 1 : (total + segment - 1) / segment;
    if (first >= count) return {0, true};

    const std::uint8_t* source = packet.data();
    const std::uint16_t identifier = layout->ipv6 ? 0 : get16(source + 4);
    const std::uint32_t sequence = layout->protocol == IpPacketLayout::tcp ? get32(source + layout->networkHeader + 4) : 0;
    // Every segment but the last is whole: room for that many whole ones.
    const std::size_t fitting = room.bytes / (PacketBatch::headerSize + headers + segment);
    // The nearest of three limits: the packet's end, the packet room and the byte room. With 3
    // segments, `first` 1 and bytes for one more, `end` is 2.
    const std::size_t end = std::min({count, first + room.packets, first + fitting});
    if (end == first) return {0, false};
    // Counted only when cutting starts, so a packet spread over several batches counts once.
    if (first == 0) cut_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t index = first; index < end; ++index) {
        const std::size_t offset = index * segment;
        // The last segment takes what is left: for 3000 bytes cut at 1240, index 2 starts at 2480
        // and holds 520.
        const std::size_t length = std::min(segment, total - offset);
        const std::size_t size = headers + length;
        const auto out = batch.beginPacket(size);
        std::uint8_t* bytes = out.data();
        // The source stays unchanged, so a later call can cut further segments from the same
        // headers.
        std::memcpy(bytes, source, headers);
        std::memcpy(bytes + headers, source + headers + offset, length);

        if (layout->ipv6) {
            // The IPv6 length leaves out the fixed 40-byte header but counts extension headers.
            put16(bytes + 4, static_cast<std::uint16_t>(size - 40));
        } else {
            put16(bytes + 2, static_cast<std::uint16_t>(size));
            // Each IPv4 segment gets its own identifier, counting up from the original and
            // wrapping at 16 bits.
            put16(bytes + 4, static_cast<std::uint16_t>(identifier + index));
            // The checksum field must be zero while the header is summed, as the copy still holds
            // the large packet's value.
            put16(bytes + 10, 0);
            InternetChecksum sum;
            sum.add({bytes, layout->networkHeader});
            put16(bytes + 10, sum.value());
        }
        std::uint8_t* transport = bytes + layout->networkHeader;
        const std::size_t transportLength = size - layout->networkHeader;
        std::size_t checksumAt;
        if (layout->protocol == IpPacketLayout::tcp) {
            // The sequence number advances by the payload before this segment and wraps at 32
            // bits: 4,294,967,000 plus 1240 becomes 944.
            put32(transport + 4, static_cast<std::uint32_t>(sequence + offset));
            // FIN and PSH belong to the end of the data, so only the last segment keeps them. The
            // test uses `count`, not `end`, so a segment that merely closes a batch does not count
            // as last.
            if (index + 1 != count) transport[13] &= static_cast<std::uint8_t>(~(tcpFin | tcpPsh));
            // CWR announces a single reduction of the window, so only the first segment carries
            // it.
            if (index != 0) transport[13] &= static_cast<std::uint8_t>(~tcpCwr);
            checksumAt = tcpChecksumAt;
        } else {
            put16(transport + 4, static_cast<std::uint16_t>(transportLength));
            checksumAt = udpChecksumAt;
        }
        // Clears the partial sum copied from the large packet; the checksum is then computed
        // afresh over this segment's own pseudo-header, transport header and payload.
        put16(transport + checksumAt, 0);
        auto sum = pseudoHeader(bytes, *layout, transportLength);
        sum.add({transport, transportLength});
        put16(transport + checksumAt, stored(sum.value()));
        batch.endPacket(size);
    }
    return {end - first, end == count};
}

}  // namespace qm
