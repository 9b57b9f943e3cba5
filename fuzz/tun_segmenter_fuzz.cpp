// One read from a TUN device with virtio headers, cut into the tunnel's
// packets with an MTU and a batch room chosen by the input. What comes out
// of a large packet is at most the MTU, parses as a whole packet with valid
// checksums and carries the payload in order; a refused read adds nothing.
// The packets out are then planned as writes back to a device and each
// write cut again: that gives back exactly the packets out. The first byte's
// high bit asks for a header that fits the packet (and its length fields
// set), so that most inputs reach the cutting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <vector>

#include "platform/netconfig/internet_checksum.hpp"
#include "platform/netconfig/ip_packet_layout.hpp"
#include "platform/netconfig/tun_segmenter.hpp"
#include "platform/netconfig/tun_write_coalescer.hpp"
#include "platform/netconfig/virtio_net_header.hpp"

using qm::IpPacketLayout;
using qm::PacketBatch;
using qm::VirtioNetHeader;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void put16(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// Turns the packet's own bytes into a read the segmenter accepts if it can.
void fitHeader(std::vector<std::uint8_t>& read, std::uint16_t gsoSize) {
    std::span<std::uint8_t> packet(read.data() + VirtioNetHeader::size, read.size() - VirtioNetHeader::size);
    if (packet.size() < 48 || packet.size() > 65'535) return;
    const bool v6 = (packet[0] >> 4) == 6;
    std::size_t network = 40;
    if (v6) {
        put16(packet.data() + 4, packet.size() - 40);
    } else {
        packet[0] = static_cast<std::uint8_t>(0x40 | (packet[0] & 0x0F));
        network = std::size_t{packet[0] & 0x0Fu} * 4;
        put16(packet.data() + 2, packet.size());
        packet[6] &= 0x40;  // no fragment
        packet[7] = 0;
    }
    const std::uint8_t protocol = v6 ? packet[6] : packet[9];
    const bool udp = protocol == IpPacketLayout::udp;
    if (udp && network + 8 <= packet.size()) put16(packet.data() + network + 4, packet.size() - network);
    VirtioNetHeader header;
    header.flags = VirtioNetHeader::needsChecksum;
    header.gsoType = udp ? VirtioNetHeader::gsoUdpL4 : (v6 ? VirtioNetHeader::gsoTcpV6 : VirtioNetHeader::gsoTcpV4);
    header.gsoSize = gsoSize;
    header.checksumStart = static_cast<std::uint16_t>(network);
    header.checksumOffset = udp ? 6 : 16;
    header.write(read);
}

bool checksumsHold(std::span<const std::uint8_t> packet, const IpPacketLayout& layout) {
    const std::size_t transportLength = packet.size() - layout.networkHeader;
    qm::InternetChecksum sum;
    if (layout.ipv6) {
        sum.add(packet.subspan(8, 32));
        sum.add32(static_cast<std::uint32_t>(transportLength));
    } else {
        qm::InternetChecksum header;
        header.add(packet.first(layout.networkHeader));
        if (header.value() != 0) return false;
        sum.add(packet.subspan(12, 8));
        sum.add16(static_cast<std::uint16_t>(transportLength));
    }
    sum.add16(layout.protocol);
    sum.add(packet.subspan(layout.networkHeader));
    return sum.value() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t mtu = 68 + std::size_t{data[1]} * 8;
    const std::size_t room = 1 + data[2] % 64;
    const bool fit = (data[0] & 0x80) != 0;
    const auto gsoSize = static_cast<std::uint16_t>(1 + data[3] * 7);
    std::vector<std::uint8_t> read(data + 4, data + size);
    if (fit && read.size() > VirtioNetHeader::size) fitHeader(read, gsoSize);
    const std::vector<std::uint8_t> original = read;
    const auto header = VirtioNetHeader::parse(read);

    qm::TunSegmenter segmenter(mtu);
    PacketBatch batch;
    std::size_t first = 0;
    for (;;) {
        const std::size_t before = batch.count();
        const auto progress = segmenter.split(read, batch, room, first);
        check(batch.count() == before + progress.packets);
        check(progress.packets <= room);
        if (progress.finished) break;
        check(progress.packets == room);
        first += progress.packets;
    }
    if (segmenter.refused() > 0) {
        check(segmenter.refused() == 1 && batch.empty());
        return 0;
    }
    check(header.has_value() && !batch.empty());

    if (header->gsoType != VirtioNetHeader::gsoNone) {
        const std::span<const std::uint8_t> packet(original.data() + VirtioNetHeader::size,
                                                   original.size() - VirtioNetHeader::size);
        const auto layout = IpPacketLayout::read(packet);
        check(layout.has_value());
        std::vector<std::uint8_t> payload;
        batch.forEach([&](std::span<const std::uint8_t> segment) {
            check(segment.size() <= mtu);
            const auto cut = IpPacketLayout::read(segment);
            check(cut.has_value() && cut->headers() == layout->headers() && cut->protocol == layout->protocol);
            check(checksumsHold(segment, *cut));
            payload.insert(payload.end(), segment.begin() + static_cast<std::ptrdiff_t>(cut->headers()), segment.end());
        });
        check(std::equal(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(layout->headers()),
                         packet.end()));
    }

    // Written back and cut again: the same packets.
    const auto packets = batch.toPackets();
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    qm::TunWriteCoalescer coalescer(true);
    qm::TunSegmenter again(65'535);
    PacketBatch back;
    coalescer.plan(views, [&](std::span<const iovec> pieces) {
        std::vector<std::uint8_t> write;
        for (const auto& piece : pieces) {
            const auto* bytes = static_cast<const std::uint8_t*>(piece.iov_base);
            write.insert(write.end(), bytes, bytes + piece.iov_len);
        }
        check(again.split(write, back, 65'535).finished);
        return true;
    });
    check(again.refused() == 0);
    check(back.frames() == batch.frames());
    return 0;
}
