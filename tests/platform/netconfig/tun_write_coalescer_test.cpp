// Writes toward a TUN device with virtio headers: which consecutive TCP
// segments join into one write, the header the kernel gets for the joined
// packet (its partial checksum finishes to a valid one), and that cutting
// the joined packet again gives back the segments written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/netconfig/tun_segmenter.hpp"
#include "platform/netconfig/tun_write_coalescer.hpp"
#include "tests/support/packet_builder.hpp"
#include "tests/support/packet_checksums.hpp"

namespace qm {
namespace {

using test::PacketBuilder;
namespace tcp = test::tcp;

// One packet to write, described by what decides whether it joins its neighbour. The sequence
// number and payload size come first because run sets just these two; the defaults describe a
// plain segment of one flow.
struct Segment {
    std::uint32_t sequence;
    std::size_t payload;
    std::uint8_t flags = tcp::ack;
    std::uint16_t sourcePort = 40'000;
    std::uint32_t acknowledgment = 9;
    std::uint8_t optionWords = 0;
    // A UDP packet ignores the flags, acknowledgment and TCP options, but its payload bytes are
    // still derived from the sequence number.
    bool udp = false;
    std::uint8_t ipOptionWords = 0;
};

// Builds the packet with valid checksums, as plan is to receive it. The identifier is used for
// IPv4 alone, since the IPv6 header has no such field.
Bytes packetOf(const Segment& s, bool ipv6, std::uint16_t identifier) {
    auto builder = ipv6 ? PacketBuilder::ipv6("2001:db8:1::9", "fd00:77::2") : PacketBuilder::ipv4("203.0.113.9", "10.77.0.2");
    if (s.udp) {
        builder.udp(s.sourcePort, 5000);
    } else {
        builder.tcp(s.sourcePort, 5000, s.flags, s.sequence, s.acknowledgment).tcpOptionWords(s.optionWords);
    }
    if (s.ipOptionWords) builder.ipOptionWords(s.ipOptionWords);
    Bytes payload(s.payload);
    // A byte's value comes from its place in the stream, so consecutive segments carry on from one
    // another and a misplaced piece shows when the packets are compared.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(s.sequence + i);
    Bytes packet = builder.payload(std::move(payload)).build();
    if (!ipv6) {
        packet[4] = static_cast<std::uint8_t>(identifier >> 8);
        packet[5] = static_cast<std::uint8_t>(identifier);
    }
    // Must come last: the identifier written above is covered by the IPv4 header checksum.
    return test::withChecksums(std::move(packet));
}

// The segments handed to one plan call and how they should be grouped. The numbers in writes add
// up to the number of segments.
struct Case {
    std::string name;
    std::vector<Segment> segments;
    std::vector<std::size_t> writes;  // packets in each write, in order
    // Given to the coalescer's constructor; false stands for a device that took no offload, and
    // then no packets are joined.
    bool join = true;
};

// The pieces of one write put together.
Bytes flatten(std::span<const iovec> pieces) {
    // Copying the pieces out at once means the checks after plan do not depend on memory the
    // iovecs point to.
    Bytes bytes;
    for (const auto& piece : pieces) {
        const auto* data = static_cast<const std::uint8_t*>(piece.iov_base);
        bytes.insert(bytes.end(), data, data + piece.iov_len);
    }
    return bytes;
}

class Coalescing : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

// Compares the grouping first, then the virtio header of each write, and last sends the write
// through TunSegmenter to see that the original packets come back byte for byte.
TEST_P(Coalescing, JoinsRunsOfOneFlowAndCutsBackToTheSameSegments) {
    const auto& [c, ipv6] = GetParam();
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        // The identifiers must be consecutive, because the segmenter numbers its segments upward
        // from the first one. Starting at 0xFFF0 they wrap to 0 at the 17th packet, which the run
        // of 70 reaches.
        packets.push_back(packetOf(c.segments[i], ipv6, static_cast<std::uint16_t>(0xFFF0 + i)));
    }
    // The views point into packets, which must therefore stay unchanged until plan returns.
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());

    TunWriteCoalescer coalescer(c.join);
    std::vector<Bytes> writes;
    EXPECT_TRUE(coalescer.plan(views, [&](std::span<const iovec> pieces) {
        writes.push_back(flatten(pieces));
        return true;
    }));
    ASSERT_EQ(writes.size(), c.writes.size());

    // An MTU this large leaves gsoSize alone to decide where the joined packet is cut.
    TunSegmenter segmenter(65'535);
    std::size_t next = 0;
    for (std::size_t w = 0; w < writes.size(); ++w) {
        SCOPED_TRACE("write " + std::to_string(w));
        const auto header = VirtioNetHeader::parse(writes[w]);
        ASSERT_TRUE(header);
        const Bytes joined(writes[w].begin() + VirtioNetHeader::size, writes[w].end());
        if (c.writes[w] == 1) {
            // A packet written alone asks nothing of the kernel: a default header and the packet
            // unchanged, with its finished checksum.
            EXPECT_EQ(*header, VirtioNetHeader{});
            EXPECT_EQ(joined, packets[next]);
        } else {
            const std::size_t network = ipv6 ? 40 : 20;
            // The first segment of the run stands for all of them, since segments with another
            // option length do not join.
            const std::size_t headers = network + 20 + c.segments[next].optionWords * 4u;
            EXPECT_EQ(header->flags, VirtioNetHeader::needsChecksum);
            EXPECT_EQ(header->gsoType, ipv6 ? VirtioNetHeader::gsoTcpV6 : VirtioNetHeader::gsoTcpV4);
            // The first payload sets the size of the cuts; a shorter segment can stand only at the
            // end of the run.
            EXPECT_EQ(header->gsoSize, c.segments[next].payload);
            EXPECT_EQ(header->headerLength, headers);
            EXPECT_EQ(header->checksumStart, network);
            EXPECT_EQ(header->checksumOffset, 16);
            EXPECT_TRUE(test::networkChecksumValid(joined));
            // The kernel finishes the checksum from the pseudo-header's sum
            // left in the field: sum the rest and store the complement.
            Bytes finished = joined;
            // The sum can start from zero because the loop also passes over the checksum field,
            // where the pseudo-header's part already lies.
            std::uint32_t sum = 0;
            for (std::size_t i = network; i < finished.size(); i += 2) {
                // A last odd byte counts as the high half of a word with zero below it. ShortLast
                // needs this, with 3 × 1200 + 77 = 3677 bytes of payload.
                sum += static_cast<std::uint32_t>(finished[i] << 8) | (i + 1 < finished.size() ? finished[i + 1] : 0u);
                sum = (sum & 0xFFFF) + (sum >> 16);
            }
            finished[network + 16] = static_cast<std::uint8_t>(~sum >> 8);
            finished[network + 17] = static_cast<std::uint8_t>(~sum);
            EXPECT_TRUE(test::transportChecksumValid(finished));
        }
        PacketBatch batch;
        Bytes read = writes[w];
        segmenter.split(read, batch, 1'000);
        const auto cut = batch.toPackets();
        ASSERT_EQ(cut.size(), c.writes[w]);
        // The whole packets are compared, so flags, identifiers, lengths and checksums must all
        // have survived the joining and cutting.
        for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_EQ(cut[i], packets[next + i]) << "packet " << next + i;
        // Moves on to the first packet of the next write, which keeps next in step with the
        // original order.
        next += c.writes[w];
    }
    EXPECT_EQ(segmenter.refused(), 0u);
}

// Makes segments that follow one another without a gap. The cast wraps the sequence number: from
// 0xFFFFFC00 with 1000 bytes each, the third starts at 976.
std::vector<Segment> run(std::size_t count, std::size_t size, std::uint32_t sequence = 1000) {
    std::vector<Segment> segments;
    for (std::size_t i = 0; i < count; ++i) segments.push_back({static_cast<std::uint32_t>(sequence + i * size), size});
    return segments;
}

// Works on a copy and returns it, so calls can be nested to change several segments. The index
// must lie within the run.
template <class Change>
std::vector<Segment> changed(std::vector<Segment> segments, std::size_t index, Change change) {
    change(segments[index]);
    return segments;
}

// A shorter segment or PSH still joins but ends its run. In GapInSequence the third segment starts
// at 3001, not 3000, and the fourth at 4000, not 4001, so both go alone. OtherFlow shows that
// joining does not reach across a packet between. MostBytesInOneWrite stops at 54 because 55 ×
// 1200 = 66,000 would pass what a 16-bit length can state.
const Case cases[] = {
    {"EqualSegments", run(4, 1200), {4}},
    {"ShortLast", changed(run(4, 1200), 3, [](Segment& s) { s.payload = 77; }), {4}},
    {"ShortInTheMiddleEndsTheRun", changed(run(4, 1200), 1, [](Segment& s) { s.payload = 500; }), {2, 2}},
    {"LongerLaterStartsAnother", changed(run(3, 600), 2, [](Segment& s) { s.payload = 700; }), {2, 1}},
    {"PushEndsTheRun", changed(run(5, 1000), 1, [](Segment& s) { s.flags |= tcp::psh; }), {2, 3}},
    {"GapInSequence", changed(run(4, 1000), 2, [](Segment& s) { s.sequence += 1; }), {2, 1, 1}},
    {"SequenceWraps", run(3, 1000, 0xFFFFFC00), {3}},
    {"OtherAcknowledgment", changed(run(4, 1000), 2, [](Segment& s) { s.acknowledgment = 10; }), {2, 1, 1}},
    {"OtherFlow", changed(run(3, 1000), 1, [](Segment& s) { s.sourcePort = 40'001; }), {1, 1, 1}},
    {"TcpOptions", changed(changed(run(2, 1000), 0, [](Segment& s) { s.optionWords = 3; }), 1,
                           [](Segment& s) { s.optionWords = 3; }),
     {2}},
    {"OtherOptionsLength", changed(run(2, 1000), 1, [](Segment& s) { s.optionWords = 3; }), {1, 1}},
    {"SynIsWrittenAlone", changed(run(3, 1000), 0, [](Segment& s) { s.flags = tcp::syn | tcp::ack; }), {1, 2}},
    {"FinIsWrittenAlone", changed(run(3, 1000), 2, [](Segment& s) { s.flags |= tcp::fin; }), {2, 1}},
    {"BareAcknowledgments", run(3, 0), {1, 1, 1}},
    {"Udp", changed(changed(run(2, 1000), 0, [](Segment& s) { s.udp = true; }), 1, [](Segment& s) { s.udp = true; }),
     {1, 1}},
    {"MostSegmentsInOneWrite", run(70, 500), {64, 6}},
    {"MostBytesInOneWrite", run(60, 1200), {54, 6}},
    {"RefusedOffloadWritesEachAlone", run(3, 1000), {1, 1, 1}, false},
};

INSTANTIATE_TEST_SUITE_P(Batches, Coalescing, ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
                         [](const auto& info) {
                             // The suffix keeps the test names unique, as each case runs once for
                             // IPv6 and once for IPv4.
                             return std::get<0>(info.param).name + (std::get<1>(info.param) ? "V6" : "V4");
                         });

// The two segments follow on and have IP headers of equal length, yet the run from the first must
// be 1, that packet alone.
TEST(TunWriteCoalescer, Ipv4OptionsAreNotJoined) {
    std::vector<Bytes> packets;
    for (const auto& s : changed(changed(run(2, 1000), 0, [](Segment& s) { s.ipOptionWords = 1; }), 1,
                                 [](Segment& s) { s.ipOptionWords = 1; })) {
        packets.push_back(packetOf(s, false, 1));
    }
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    EXPECT_EQ(TunWriteCoalescer::runLength(views, 0), 1u);
}

// The middle packet has another source port, so no neighbours join and plan makes three writes.
TEST(TunWriteCoalescer, AFailedWriteIsReportedAndTheRestStillWritten) {
    std::vector<Bytes> packets;
    for (const auto& s : changed(run(3, 1000), 1, [](Segment& s) { s.sourcePort = 1; })) packets.push_back(packetOf(s, false, 1));
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    TunWriteCoalescer coalescer(true);
    int calls = 0;
    // The callback fails on the second write alone. One failure makes the result false, but three
    // calls show that plan did not stop there.
    EXPECT_FALSE(coalescer.plan(views, [&](std::span<const iovec>) { return ++calls != 2; }));
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace qm
