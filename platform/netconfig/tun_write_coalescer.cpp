/*
 * Finds neighbouring TCP segments that can share one write and builds the headers for that write.
 * runLength() only reads: it takes the first packet as the pattern and counts how many followers
 * continue it. joined() then needs exactly such a run, since it repeats none of those checks, and
 * leaves its result in scratch_ and pieces_. Both are reused by the next joined write, so the
 * pieces must be written out before then.
 */
#include "platform/netconfig/tun_write_coalescer.hpp"

#include <cstring>
#include <optional>

#include "platform/netconfig/internet_checksum.hpp"
#include "platform/netconfig/ip_packet_layout.hpp"

namespace qm {

namespace {

constexpr std::uint8_t tcpPsh = 0x08;
constexpr std::uint8_t tcpAck = 0x10;

std::uint32_t get32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}
void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// Compares the half-open byte range [from, to), so neighbouring ranges can skip a field between
// them.
bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t to) {
    return std::memcmp(a + from, b + from, to - from) == 0;
}

// A segment that may start or continue a joined write: TCP with data, ACK
// set, nothing but ACK and PSH, and no IPv4 options.
std::optional<IpPacketLayout> joinable(std::span<const std::uint8_t> packet) {
    auto layout = IpPacketLayout::read(packet);
    if (!layout || layout->protocol != IpPacketLayout::tcp || layout->payload == 0) return std::nullopt;
    // With options ruled out, the fixed 20 bytes compared in sameNetworkHeader() are the whole
    // IPv4 header.
    if (!layout->ipv6 && layout->networkHeader != 20) return std::nullopt;
    const std::uint8_t flags = packet[layout->networkHeader + 13];
    if ((flags & tcpAck) == 0 || (flags & ~(tcpAck | tcpPsh)) != 0) return std::nullopt;
    return layout;
}

// The network headers agree but for the length, identifier and checksum.
bool sameNetworkHeader(const std::uint8_t* a, const std::uint8_t* b, bool ipv6) {
    // One header will stand for the whole run, so traffic class, hop limit, fragment bits and
    // addresses must match too.
    if (ipv6) return same(a, b, 0, 4) && same(a, b, 6, 40);
    return same(a, b, 0, 2) && same(a, b, 6, 10) && same(a, b, 12, 20);
}

}  // namespace

std::size_t TunWriteCoalescer::runLength(PacketViews packets, std::size_t index) {
    const auto first = joinable(packets[index]);
    if (!first) return 1;
    const std::uint8_t* head = packets[index].data();
    const std::size_t network = first->networkHeader;
    const std::size_t headers = first->headers();
    const std::size_t segment = first->payload;
    std::size_t total = headers + segment;
    // Sequence numbers wrap modulo 2^32, as this unsigned sum does: 0xFFFFFF00 plus 0x200 bytes
    // expects 0x100 next.
    std::uint32_t expected = get32(head + network + 4) + static_cast<std::uint32_t>(segment);
    std::size_t count = 1;
    // A pushed segment ends the run, as does a short one.
    bool open = (head[network + 13] & tcpPsh) == 0;
    while (open && count < maxSegments && index + count < packets.size()) {
        const auto packet = packets[index + count];
        const auto layout = joinable(packet);
        if (!layout || layout->ipv6 != first->ipv6 || layout->headers() != headers) break;
        // The first payload becomes the segment size, so no later one may exceed it. The total
        // counts the headers once: with 40 header bytes and 1460-byte payloads, 44 segments make
        // 64,280 bytes, and a 45th would reach 65,740, over the limit.
        if (layout->payload > segment || total + layout->payload > maxJoinedBytes) break;
        const std::uint8_t* next = packet.data();
        if (!sameNetworkHeader(head, next, first->ipv6)) break;
        // Ports, then acknowledgment through the urgent pointer but for the
        // flags and the checksum, then the options.
        const std::uint8_t* a = head + network;
        const std::uint8_t* b = next + network;
        if (!same(a, b, 0, 4) || get32(b + 4) != expected || !same(a, b, 8, 13) || !same(a, b, 14, 16) ||
            !same(a, b, 18, first->transportHeader)) {
            break;
        }
        ++count;
        total += layout->payload;
        expected += static_cast<std::uint32_t>(layout->payload);
        // A short or pushed segment is still counted, but nothing may follow it, because only the
        // last segment of a cut packet can be shorter.
        open = layout->payload == segment && (b[13] & tcpPsh) == 0;
    }
    return count;
}

std::size_t TunWriteCoalescer::joined(PacketViews run) {
    const std::uint8_t* head = run[0].data();
    // Dereferenced without a check: runLength() has already read this packet's layout
    // successfully.
    const auto layout = *IpPacketLayout::read(run[0]);
    const std::size_t network = layout.networkHeader;
    const std::size_t headers = layout.headers();
    std::size_t payload = 0;
    bool pushed = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        payload += run[i].size() - headers;
        // Only the last segment of a run can carry PSH, while the headers are copied from the
        // first, so the flag has to be collected here or it would be lost.
        pushed = pushed || (run[i][network + 13] & tcpPsh) != 0;
    }

    VirtioNetHeader header;
    header.flags = VirtioNetHeader::needsChecksum;
    header.gsoType = layout.ipv6 ? VirtioNetHeader::gsoTcpV6 : VirtioNetHeader::gsoTcpV4;
    header.headerLength = static_cast<std::uint16_t>(headers);
    header.gsoSize = static_cast<std::uint16_t>(run[0].size() - headers);
    header.checksumStart = static_cast<std::uint16_t>(network);
    header.checksumOffset = 16;
    header.write(scratch_);

    std::uint8_t* bytes = scratch_.data() + VirtioNetHeader::size;
    // The first segment's headers bring the run's starting sequence number, and the lengths and
    // checksums are then rewritten for the joined size.
    std::memcpy(bytes, head, headers);
    const std::size_t size = headers + payload;
    const std::size_t transportLength = size - network;
    InternetChecksum pseudo;
    if (layout.ipv6) {
        put16(bytes + 4, static_cast<std::uint16_t>(transportLength));
        pseudo.add({bytes + 8, 32});
        pseudo.add32(static_cast<std::uint32_t>(transportLength));
    } else {
        put16(bytes + 2, static_cast<std::uint16_t>(size));
        // The copied checksum must be zero before summing, or the old value would be counted in
        // the new one.
        put16(bytes + 10, 0);
        InternetChecksum sum;
        sum.add({bytes, network});
        put16(bytes + 10, sum.value());
        // The TCP pseudo-header covers the two addresses, the TCP length and the protocol number,
        // which is added below for both IP versions.
        pseudo.add({bytes + 12, 8});
        pseudo.add16(static_cast<std::uint16_t>(transportLength));
    }
    pseudo.add16(IpPacketLayout::tcp);
    std::uint8_t* transport = bytes + network;
    if (pushed) transport[13] |= tcpPsh;
    // The kernel finishes the checksum from the pseudo-header's sum.
    put16(transport + 16, pseudo.folded());

    // Each packet's own headers are skipped. Packets of 1500, 1500 and 540 bytes with 40 header
    // bytes give pieces of 50, 1460, 1460 and 500. The cast only satisfies iovec's non-const
    // pointer.
    pieces_[0] = {scratch_.data(), VirtioNetHeader::size + headers};
    for (std::size_t i = 0; i < run.size(); ++i) {
        pieces_[i + 1] = {const_cast<std::uint8_t*>(run[i].data() + headers), run[i].size() - headers};
    }
    return run.size() + 1;
}

}  // namespace qm
