// Reads from a TUN device with virtio headers turned into the tunnel's
// packets: large TCP and UDP packets cut to the MTU with every field and
// checksum right (checked against plain sums), partial checksums finished,
// batches that fill up part way through a packet, and bad or truncated
// headers refused, counted and never passed on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/netconfig/tun_segmenter.hpp"
#include "platform/netconfig/virtio_net_header.hpp"
#include "tests/support/packet_builder.hpp"
#include "tests/support/packet_checksums.hpp"

namespace qm {
namespace {

using test::PacketBuilder;

// CWR, the top bit of the TCP flags byte, tells the peer once that the sender slowed down, so the
// tests expect it on the first segment alone.
constexpr std::uint8_t cwr = 0x80;

// Fills a payload whose bytes show where they belong. Without the i / 251 term the values would
// repeat after 256 bytes, and a piece shifted by 256 would look right. With it, index 0 gives 0
// and index 256 gives 1793, which is 1 in a byte.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Reads four bytes in network order. The leading bytes are widened to unsigned first, since
// shifting a promoted int left by 24 could run into its sign bit.
std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}
std::uint16_t get16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// A read as the device returns it: the header, then the packet.
Bytes deviceRead(const VirtioNetHeader& header, const Bytes& packet) {
    // The buffer is first sized to the header so that write has room to fill it; the packet then
    // starts exactly at VirtioNetHeader::size.
    Bytes read(VirtioNetHeader::size);
    header.write(read);
    read.insert(read.end(), packet.begin(), packet.end());
    return read;
}

// Splits a whole read in one call. The read is taken by value, so a caller can split its own
// buffer again afterwards whatever this call does to the copy.
std::vector<Bytes> splitAll(TunSegmenter& segmenter, Bytes read) {
    PacketBatch batch;
    // The limit is far above what the largest packet here needs, 53 segments, so an unfinished
    // split means an error and not a full batch.
    const auto progress = segmenter.split(read, batch, 10'000);
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(progress.packets, batch.count());
    return batch.toPackets();
}

// One large packet as the device would hand it over, with the cuts expected from it. A segment's
// payload is the smaller of gsoSize and what the MTU leaves after the headers.
struct LargePacket {
    std::string name;
    bool ipv6;
    bool tcp;
    // Counted in 32-bit words: 3 words are 12 bytes and make the TCP header 32 bytes long.
    std::uint8_t optionWords;
    std::uint8_t flags;
    std::size_t payload;
    std::uint16_t gsoSize;
    std::size_t mtu;
    std::vector<std::size_t> segments;  // the payload of each packet out
};

class Segmentation : public ::testing::TestWithParam<LargePacket> {};

// Builds the packet and a matching virtio header, splits them, then checks the fields of the
// segments one by one and finally that their payloads join to the original.
TEST_P(Segmentation, CutsIntoPacketsOfTheMtuWithEveryFieldRight) {
    const auto& c = GetParam();
    auto builder = c.ipv6 ? PacketBuilder::ipv6("fd00:77::2", "2001:db8:1::9") : PacketBuilder::ipv4("10.77.0.2", "203.0.113.9");
    // 4096 bytes remain before the wrap. In TcpV4Largest the fifth segment starts at offset 4960
    // and so must carry sequence number 864.
    const std::uint32_t sequence = 0xFFFFF000;  // wraps within the packet
    if (c.tcp) {
        builder.tcp(40'000, 443, c.flags, sequence, 777).tcpOptionWords(c.optionWords);
    } else {
        builder.udp(40'000, 443);
    }
    Bytes packet = builder.payload(pattern(c.payload)).build();
    const std::size_t network = c.ipv6 ? 40 : 20;
    // With IPv4 and 3 option words this is 20 + 20 + 12 = 52 bytes, which leaves 1228 of a
    // 1280-byte MTU for payload.
    const std::size_t headers = network + (c.tcp ? 20 + c.optionWords * 4u : 8);
    if (!c.ipv6) {
        packet[4] = 0xFF;  // the identifier wraps too
        packet[5] = 0xFE;
    }
    VirtioNetHeader header;
    header.flags = VirtioNetHeader::needsChecksum;
    // TCP has a type for either IP version, which must agree with the packet, while UDP
    // segmentation has one type for both.
    header.gsoType = c.tcp ? (c.ipv6 ? VirtioNetHeader::gsoTcpV6 : VirtioNetHeader::gsoTcpV4) : VirtioNetHeader::gsoUdpL4;
    // The ECN bit is added to the type and does not replace it; it marks a packet whose CWR flag
    // needs care when it is cut.
    if (c.tcp && (c.flags & cwr)) header.gsoType |= VirtioNetHeader::gsoEcn;
    header.headerLength = static_cast<std::uint16_t>(headers);
    header.gsoSize = c.gsoSize;
    header.checksumStart = static_cast<std::uint16_t>(network);
    // The offset counts from checksumStart, the start of the transport header: the checksum field
    // is at byte 16 in TCP and at byte 6 in UDP.
    header.checksumOffset = c.tcp ? 16 : 6;

    TunSegmenter segmenter(c.mtu);
    const auto out = splitAll(segmenter, deviceRead(header, packet));
    // An assertion, because the loop below indexes c.segments by the packets that came out.
    ASSERT_EQ(out.size(), c.segments.size());
    EXPECT_EQ(segmenter.refused(), 0u);

    Bytes joined;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes& segment = out[i];
        EXPECT_LE(segment.size(), c.mtu);
        // This must stop the test on a mismatch: the reads at fixed offsets and the iterator
        // ranges below rely on the segment having its full headers.
        ASSERT_EQ(segment.size(), headers + c.segments[i]);
        EXPECT_TRUE(test::networkChecksumValid(segment));
        EXPECT_TRUE(test::transportChecksumValid(segment));
        if (c.ipv6) {
            // The IPv6 length field leaves out the 40-byte header, while the IPv4 total length
            // below counts its own header.
            EXPECT_EQ(get16(segment, 4), segment.size() - 40);
        } else {
            EXPECT_EQ(get16(segment, 2), segment.size());
            // The identifier goes up by one per segment from 0xFFFE, and the cast keeps 16 bits,
            // so the third segment is expected to carry 0.
            EXPECT_EQ(get16(segment, 4), static_cast<std::uint16_t>(0xFFFE + i));
        }
        if (c.tcp) {
            // A segment's sequence number is the original one plus the payload bytes before it,
            // modulo 2^32.
            EXPECT_EQ(get32(segment, network + 4), static_cast<std::uint32_t>(sequence + offset));
            EXPECT_EQ(get32(segment, network + 8), 777u);
            const bool last = i + 1 == out.size();
            std::uint8_t flags = c.flags;
            // FIN and PSH speak of the end of the data, so they may appear on the last segment
            // alone. In TcpV4Options the three segments carry ACK with CWR, plain ACK, then ACK
            // with PSH and FIN.
            if (!last) flags &= static_cast<std::uint8_t>(~(test::tcp::fin | test::tcp::psh));
            if (i != 0) flags &= static_cast<std::uint8_t>(~cwr);
            EXPECT_EQ(segment[network + 13], flags);
            // The options go with every segment.
            EXPECT_TRUE(std::equal(segment.begin() + network + 20, segment.begin() + headers,
                                   packet.begin() + network + 20));
        } else {
            // The UDP length covers its 8-byte header and the payload, so it must be rewritten for
            // each datagram.
            EXPECT_EQ(get16(segment, network + 4), segment.size() - network);
        }
        joined.insert(joined.end(), segment.begin() + headers, segment.end());
        offset += c.segments[i];
    }
    // Catches bytes lost, repeated or out of order between segments, which valid checksums would
    // not show.
    EXPECT_EQ(joined, Bytes(packet.begin() + headers, packet.end()));
}

constexpr std::uint8_t ack = test::tcp::ack;
// Both flags that must wait for the last segment, together with the ACK that stays on all of them.
constexpr std::uint8_t pushFin = test::tcp::ack | test::tcp::psh | test::tcp::fin;

// The sizes follow from the MTU of 1280. For TcpV6 the headers take 60 bytes and leave 1220, so
// 2441 bytes make two full segments and one of a single byte. TcpV4SegmentPastMtu asks for 1460
// but 1240 fit, so 3000 bytes become 1240, 1240 and 520.
INSTANTIATE_TEST_SUITE_P(
    Packets, Segmentation,
    ::testing::Values(
        LargePacket{"TcpV4EvenCut", false, true, 0, ack, 3 * 1240, 1240, 1280, {1240, 1240, 1240}},
        LargePacket{"TcpV4ShortLast", false, true, 0, pushFin, 4000, 1240, 1280, {1240, 1240, 1240, 280}},
        LargePacket{"TcpV4Options", false, true, 3, pushFin | cwr, 2500, 1228, 1280, {1228, 1228, 44}},
        LargePacket{"TcpV6", true, true, 0, ack | test::tcp::psh, 2441, 1220, 1280, {1220, 1220, 1}},
        LargePacket{"TcpV6Options", true, true, 2, ack | cwr, 1300, 1212, 1280, {1212, 88}},
        // A segment size past the MTU: TCP takes smaller segments.
        LargePacket{"TcpV4SegmentPastMtu", false, true, 0, ack, 3000, 1460, 1280, {1240, 1240, 520}},
        LargePacket{"TcpV4Largest", false, true, 0, ack, 65'495, 1240, 1280,
                    [] {
                        // The payload of 65,495 bytes plus 40 of headers is 65,535, the most an
                        // IPv4 total length can state. 52 full segments take 64,480 bytes.
                        std::vector<std::size_t> sizes(52, 1240);
                        // The remainder is 1015 bytes, which makes 53 segments.
                        sizes.push_back(65'495 - 52 * 1240);
                        return sizes;
                    }()},
        LargePacket{"TcpOneSegment", false, true, 0, pushFin, 100, 1240, 1280, {100}},
        LargePacket{"UdpV4", false, false, 0, 0, 3000, 1200, 1280, {1200, 1200, 600}},
        LargePacket{"UdpV6", true, false, 0, 0, 2464, 1232, 1280, {1232, 1232}},
        // An odd segment size: sums over odd lengths.
        LargePacket{"UdpV4Odd", false, false, 0, 0, 1001, 333, 1280, {333, 333, 333, 2}}),
    [](const auto& info) { return info.param.name; });

// The header that fits tcpV4Packet: 20 bytes of IPv4 and 20 of TCP without options. The refusal
// cases start from it and spoil one part or another.
VirtioNetHeader tcpV4Header(std::uint16_t gsoSize) {
    VirtioNetHeader header;
    header.flags = VirtioNetHeader::needsChecksum;
    header.gsoType = VirtioNetHeader::gsoTcpV4;
    header.headerLength = 40;
    header.gsoSize = gsoSize;
    header.checksumStart = 20;
    header.checksumOffset = 16;
    return header;
}

Bytes tcpV4Packet(std::size_t payload) {
    return PacketBuilder::ipv4("10.77.0.2", "203.0.113.9").tcp(40'000, 443, ack, 1000, 1).payload(pattern(payload)).build();
}

// 12,405 bytes of payload make ten segments of 1240 and one of 5. The packets taken in pieces must
// equal those of a single split.
TEST(TunSegmenter, AFullBatchTakesTheRestOfAPacketInTheNextCall) {
    TunSegmenter segmenter(1280);
    Bytes read = deviceRead(tcpV4Header(1240), tcpV4Packet(10 * 1240 + 5));
    const auto whole = splitAll(segmenter, read);
    ASSERT_EQ(whole.size(), 11u);

    PacketBatch batch;
    // The same batch is kept through the calls, so the segments pile up in order. The caller keeps
    // the place in the packet: it passes the number of segments already taken as the last
    // argument.
    auto progress = segmenter.split(read, batch, 4);
    EXPECT_EQ(progress.packets, 4u);
    EXPECT_FALSE(progress.finished);
    // A limit of zero adds nothing and must not report the packet as finished, or the seven
    // remaining segments would be lost.
    EXPECT_FALSE(segmenter.split(read, batch, 0, 4).finished);
    progress = segmenter.split(read, batch, 100, 4);
    EXPECT_EQ(progress.packets, 7u);
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(batch.toPackets(), whole);
}

TEST(TunSegmenter, TakesNoMoreBytesThanTheBatchHasRoomFor) {
    TunSegmenter segmenter(1280);
    Bytes read = deviceRead(tcpV4Header(1240), tcpV4Packet(10 * 1240 + 5));
    const auto whole = splitAll(segmenter, read);

    // Room for three whole packets and a bit: three, then the rest.
    PacketBatch batch;
    // A packet takes 4 bytes in the batch beyond its own size, so a full one needs 1284. The limit
    // is 4852: three take 3852, and the 1000 left over are too few for a fourth.
    auto progress = segmenter.split(read, batch, {256, 3 * (4 + 1280) + 1000});
    EXPECT_EQ(progress.packets, 3u);
    EXPECT_FALSE(progress.finished);
    // The byte count shows that no part of the fourth packet was written.
    EXPECT_EQ(batch.frames().size(), 3 * (4 + 1280u));
    // Even an attempt that cannot fit one packet leaves the place unchanged, so the next call
    // resumes at 3 again.
    EXPECT_FALSE(segmenter.split(read, batch, {256, 1000}, 3).finished);
    progress = segmenter.split(read, batch, {256, 100'000}, 3);
    EXPECT_TRUE(progress.finished);
    EXPECT_EQ(batch.toPackets(), whole);

    // A packet that needs no cutting waits whole for a batch with room.
    Bytes small = deviceRead(VirtioNetHeader{}, tcpV4Packet(500));
    PacketBatch full;
    // The packet is 500 + 40 = 540 bytes and takes 544 in the batch. A limit of 543 is one short;
    // the next call allows exactly enough.
    EXPECT_FALSE(segmenter.split(small, full, {256, 543}).finished);
    EXPECT_TRUE(full.empty());
    EXPECT_TRUE(segmenter.split(small, full, {256, 544}).finished);
    EXPECT_EQ(full.count(), 1u);
    // A packet that waits for room is not a refused one, so the counter must stay at zero.
    EXPECT_EQ(segmenter.refused(), 0u);
}

TEST(TunSegmenter, FinishesAPartialChecksumOfAPacketThatNeedsNoCutting) {
    // The device leaves the pseudo-header's sum in the checksum field.
    const Bytes complete = test::withChecksums(
        PacketBuilder::ipv6("fd00:77::2", "2001:db8:1::9").udp(5353, 53).payload(pattern(301)).build());
    Bytes partial = complete;
    // The pseudo-header's sum starts with protocol 17 and the UDP length, 8 + 301 = 309.
    std::uint32_t pseudo = 17 + static_cast<std::uint32_t>(complete.size() - 40);
    // Bytes 8 to 39 of the IPv6 header are the two addresses, added as 16-bit words. The carries
    // are folded back in afterwards.
    for (std::size_t i = 8; i < 40; i += 2) pseudo += get16(complete, i);
    while (pseudo >> 16) pseudo = (pseudo & 0xFFFF) + (pseudo >> 16);
    // The field, at 40 + 6, gets the folded sum itself and not its complement, since the sum over
    // the UDP part is still to be added.
    partial[46] = static_cast<std::uint8_t>(pseudo >> 8);
    partial[47] = static_cast<std::uint8_t>(pseudo);
    VirtioNetHeader header;
    header.flags = VirtioNetHeader::needsChecksum;
    header.checksumStart = 40;
    header.checksumOffset = 6;
    TunSegmenter segmenter(1280);
    const auto out = splitAll(segmenter, deviceRead(header, partial));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(test::transportChecksumValid(out[0]));
    // Comparing the whole packet also shows that nothing outside the checksum field was changed.
    EXPECT_EQ(out[0], complete);

    // Without the flag the packet is passed on as it is.
    const auto plain = splitAll(segmenter, deviceRead(VirtioNetHeader{}, complete));
    EXPECT_EQ(plain, std::vector<Bytes>{complete});
}

struct BadRead {
    std::string name;
    Bytes read;
};

// Makes a read from a good header after change has altered it. The default packet is large enough
// to need cutting; cases about a bad packet pass their own and leave the header as it is.
BadRead withHeader(std::string name, void (*change)(VirtioNetHeader&), Bytes packet = tcpV4Packet(3000)) {
    auto header = tcpV4Header(1240);
    change(header);
    return {std::move(name), deviceRead(header, packet)};
}

class Refused : public ::testing::TestWithParam<BadRead> {};

// A refusal must leave no trace in the batch, neither a counted packet nor stray bytes in its
// frames, and must count once.
TEST_P(Refused, NothingIsPassedOnAndTheReadIsCounted) {
    TunSegmenter segmenter(1280);
    PacketBatch batch;
    // The parameter is const and split is given a buffer of its own.
    Bytes read = GetParam().read;
    const auto progress = segmenter.split(read, batch, 256);
    EXPECT_EQ(progress.packets, 0u);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(batch.frames().empty());
    EXPECT_EQ(segmenter.refused(), 1u);
}

// ShortHeader ends after six bytes, before the checksum fields. The header cases contradict a good
// packet in the flags, the type, the segment size or the checksum position; the packet cases keep
// the good header over a truncated, fragmented or malformed packet.
INSTANTIATE_TEST_SUITE_P(
    Reads, Refused,
    ::testing::Values(
        BadRead{"Empty", {}}, BadRead{"ShortHeader", {1, 1, 40, 0, 0xD8, 4}},
        BadRead{"HeaderOnly", deviceRead(tcpV4Header(1240), {})},
        withHeader("UnknownFlag", [](VirtioNetHeader& h) { h.flags |= 0x04; }),
        withHeader("UnknownType", [](VirtioNetHeader& h) { h.gsoType = 2; }),
        withHeader("UdpFragmentation", [](VirtioNetHeader& h) { h.gsoType = VirtioNetHeader::gsoUdpFragments; }),
        withHeader("TypeOfTheOtherFamily", [](VirtioNetHeader& h) { h.gsoType = VirtioNetHeader::gsoTcpV6; }),
        withHeader("UdpTypeForTcp", [](VirtioNetHeader& h) { h.gsoType = VirtioNetHeader::gsoUdpL4; }),
        withHeader("NoPartialChecksum", [](VirtioNetHeader& h) { h.flags = 0; }),
        withHeader("NoSegmentSize", [](VirtioNetHeader& h) { h.gsoSize = 0; }),
        withHeader("ChecksumStartElsewhere", [](VirtioNetHeader& h) { h.checksumStart = 24; }),
        withHeader("ChecksumOffsetElsewhere", [](VirtioNetHeader& h) { h.checksumOffset = 6; }),
        withHeader("TruncatedPacket", [](VirtioNetHeader&) {}, test::truncated(tcpV4Packet(3000), 1500)),
        withHeader("Fragment", [](VirtioNetHeader&) {},
                   PacketBuilder::ipv4("10.77.0.2", "203.0.113.9").tcp(1, 2, ack).fragment(true, 0).payload(pattern(3000)).build()),
        withHeader("NotIp", [](VirtioNetHeader&) {}, PacketBuilder::ipv4("10.77.0.2", "203.0.113.9").version(5).tcp(1, 2, ack).payload(pattern(3000)).build()),
        withHeader("BadTcpHeaderLength", [](VirtioNetHeader&) {},
                   PacketBuilder::ipv4("10.77.0.2", "203.0.113.9").tcp(1, 2, ack).tcpDataOffset(4).payload(pattern(3000)).build()),
        // A UDP message larger than the MTU cannot be cut.
        withHeader("UdpPastMtu",
                   [](VirtioNetHeader& h) {
                       h.gsoType = VirtioNetHeader::gsoUdpL4;
                       // With 28 bytes of headers this makes 1428-byte packets against an MTU of
                       // 1280. TCP could take smaller segments, but that would turn one UDP
                       // message into several.
                       h.gsoSize = 1400;
                       h.checksumOffset = 6;
                   },
                   PacketBuilder::ipv4("10.77.0.2", "203.0.113.9").udp(1, 2).payload(pattern(3000)).build()),
        withHeader("PartialChecksumPastTheEnd",
                   [](VirtioNetHeader& h) {
                       h.gsoType = VirtioNetHeader::gsoNone;
                       h.checksumStart = 20;
                       // The field would lie at 20 + 60 = 80, beyond the end of a 60-byte packet.
                       // No cutting is asked for here, so the bounds must be checked on that path
                       // too.
                       h.checksumOffset = 60;
                   },
                   tcpV4Packet(20))),
    [](const auto& info) { return info.param.name; });

// Bad reads before and after a good one: the three bytes are too short for a header, and 2000
// bytes of payload make segments of 1240 and 760. Both counters must come out at 2.
TEST(TunSegmenter, CountsEveryRefusedReadAndKeepsGoing) {
    TunSegmenter segmenter(1280);
    PacketBatch batch;
    Bytes bad = {1, 2, 3};
    Bytes good = deviceRead(tcpV4Header(1240), tcpV4Packet(2000));
    segmenter.split(bad, batch, 256);
    segmenter.split(good, batch, 256);
    segmenter.split(bad, batch, 256);
    EXPECT_EQ(segmenter.refused(), 2u);
    EXPECT_EQ(batch.count(), 2u);
}

TEST(VirtioNetHeader, ReadsWhatItWrites) {
    // The four 16-bit fields hold different values, so two of them swapped between write and parse
    // would show.
    VirtioNetHeader header{VirtioNetHeader::needsChecksum, VirtioNetHeader::gsoTcpV6, 60, 1220, 40, 16};
    Bytes bytes(VirtioNetHeader::size);
    header.write(bytes);
    EXPECT_EQ(VirtioNetHeader::parse(bytes), header);
    // Nine bytes are too few for the header, and parse must say so without reading past them.
    EXPECT_EQ(VirtioNetHeader::parse(Bytes(9)), std::nullopt);
}

}  // namespace
}  // namespace qm
