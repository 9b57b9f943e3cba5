#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/osta_error.hpp"
#include "tunnel/transport/quic_packet_codec.hpp"

namespace qm {
namespace {

using Codec = QUICPacketCodec;

// An IP packet of `size` bytes: version nibble `version`, then a counting
// pattern so that misplaced bytes show.
Bytes ipPacket(std::size_t size, std::uint8_t version = 6, std::uint8_t seed = 0) {
    Bytes packet(size);
    for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i * 7 + seed);
    if (size > 0) packet[0] = static_cast<std::uint8_t>(version << 4);
    return packet;
}

// A fragment datagram written by hand, so the decoder is tested against the
// wire layout rather than against the encoder.
Bytes fragment(std::uint32_t id, std::uint32_t total, std::uint32_t offset, const Bytes& payload,
               std::uint8_t type = 1) {
    Bytes d = {type,
               static_cast<std::uint8_t>(id >> 24),
               static_cast<std::uint8_t>(id >> 16),
               static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(total >> 8),
               static_cast<std::uint8_t>(total),
               static_cast<std::uint8_t>(offset >> 8),
               static_cast<std::uint8_t>(offset)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// `length` bytes from `from`; the range must lie within `bytes`.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
    if (from > bytes.size() || length > bytes.size() - from) throw std::out_of_range("slice past the end");
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + length));
}

TEST(QUICPacketCodecEncode, CutsPacketsIntoFragmentsOf991Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> datagramSizes;
    };
    const std::vector<Case> cases = {
        {1, {10}}, {40, {49}}, {991, {1000}}, {992, {1000, 10}}, {1280, {1000, 298}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Codec codec;
        const Bytes packet = ipPacket(c.size);
        const auto datagrams = codec.encode(packet);
        ASSERT_EQ(datagrams.size(), c.datagramSizes.size());
        Bytes joined;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            EXPECT_EQ(datagrams[i].size(), c.datagramSizes[i]);
            const std::size_t offset = i * 991;
            EXPECT_EQ(slice(datagrams[i], 0, 9), slice(fragment(1, c.size, offset, {}), 0, 9));
            joined.insert(joined.end(), datagrams[i].begin() + 9, datagrams[i].end());
        }
        EXPECT_EQ(joined, packet);
    }
}

TEST(QUICPacketCodecEncode, RefusesWhatIsNoIPPacketWithoutUsingAnId) {
    Codec codec;
    for (const Bytes& bad : {Bytes{}, ipPacket(1281), ipPacket(40, 5), ipPacket(40, 0)}) {
        try {
            codec.encode(bad);
            ADD_FAILURE() << "accepted " << bad.size() << " bytes";
        } catch (const Error& error) {
            EXPECT_TRUE(OstaError::isMessage(error));
            EXPECT_EQ(error.text(), "Некорректный IP-пакет");
        }
    }
    EXPECT_EQ(codec.packetID(), 0u);
    EXPECT_EQ(codec.encode(ipPacket(20, 4))[0][4], 1);  // the first id is still 1
}

TEST(QUICPacketCodecEncode, IdsCountUpAndWrapToZero) {
    Codec codec;
    for (std::uint32_t expected : {1u, 2u, 3u}) EXPECT_EQ(codec.encode(ipPacket(20))[0], fragment(expected, 20, 0, slice(ipPacket(20), 0, 20)));
    codec.setPacketID(0xfffffffe);
    EXPECT_EQ(slice(codec.encode(ipPacket(20))[0], 1, 4), (Bytes{0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(slice(codec.encode(ipPacket(20))[0], 1, 4), (Bytes{0, 0, 0, 0}));
}

// Split gives the fragments encode writes, but as headers and pieces of the
// packet itself (nothing copied), with the same ids and the same refusals.
TEST(QUICPacketCodecEncode, SplitPointsIntoThePacket) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{991}, std::size_t{992}, std::size_t{1280}}) {
        SCOPED_TRACE(size);
        Codec splitter, encoder;
        splitter.setPacketID(41);
        encoder.setPacketID(41);
        const Bytes packet = ipPacket(size);
        const auto fragments = splitter.split(packet);
        const auto datagrams = encoder.encode(packet);
        ASSERT_EQ(fragments.count, datagrams.size());
        for (std::size_t i = 0; i < fragments.count; ++i) {
            const auto& fragment = fragments.items[i];
            EXPECT_EQ(fragment.payload.data(), packet.data() + i * 991);
            Bytes joined(fragment.header.begin(), fragment.header.end());
            joined.insert(joined.end(), fragment.payload.begin(), fragment.payload.end());
            EXPECT_EQ(joined, datagrams[i]);
        }
        EXPECT_EQ(splitter.packetID(), 42u);
    }
    Codec codec;
    EXPECT_THROW(codec.split(ipPacket(1281)), Error);
    EXPECT_EQ(codec.packetID(), 0u);
}

// One received datagram and what decode must answer.
struct Step {
    Bytes datagram;
    double at;
    std::optional<Bytes> expected;
};

void run(Codec& codec, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto got = codec.decode(steps[i].datagram, steps[i].at);
        ASSERT_EQ(got.has_value(), steps[i].expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *steps[i].expected);
        }
    }
}

TEST(QUICPacketCodecDecode, Reassembly) {
    const Bytes big = ipPacket(1280, 6, 3);
    const Bytes first = fragment(1, 1280, 0, slice(big, 0, 991));
    const Bytes second = fragment(1, 1280, 991, slice(big, 991, 289));
    const Bytes small = ipPacket(40, 4);
    Bytes notIP = ipPacket(20, 6);
    notIP[0] = 0x70;
    Bytes alteredSecond = second;
    alteredSecond.back() ^= 0xff;
    // The last byte of the first fragment and the second's bytes, the
    // repeated byte changed: a fragment that overlaps with other bytes.
    Bytes overlapping = slice(big, 990, 290);
    overlapping.front() ^= 0xff;
    const std::nullopt_t none = std::nullopt;

    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"in order", {{first, 0, none}, {second, 0.1, big}}},
        {"reversed: delivered once, at the second", {{second, 0, none}, {first, 0.1, big}}},
        {"duplicate before completion changes nothing", {{first, 0, none}, {first, 0.1, none}, {second, 0.2, big}}},
        {"one-datagram packet", {{fragment(7, 40, 0, small), 0, small}}},
        {"one-datagram packet twice: delivered once",
         {{fragment(7, 40, 0, small), 0, small}, {fragment(7, 40, 0, small), 0.1, none}}},
        {"overlap with other bytes drops the packet",
         {{fragment(2, 1280, 0, slice(big, 0, 991)), 0, none},
          {fragment(2, 1280, 990, overlapping), 0.1, none},
          {fragment(2, 1280, 991, slice(big, 991, 289)), 0.2, none}}},
        {"partly repeated bytes are an overlap",
         {{first, 0, none}, {fragment(1, 1280, 500, slice(big, 500, 600)), 0.1, none}, {second, 0.2, none}}},
        {"same position, other bytes: overlap", {{second, 0, none}, {alteredSecond, 0.1, none}, {first, 0.2, none}}},
        {"other total length drops the partial",
         {{first, 0, none}, {fragment(1, 1000, 991, slice(big, 991, 9)), 0.1, none}, {second, 0.2, none}}},
        {"fragment past the total drops the partial",
         {{first, 0, none}, {fragment(1, 1280, 1000, slice(big, 0, 281)), 0.1, none}, {second, 0.2, none}}},
        {"total 0 drops the partial", {{first, 0, none}, {fragment(1, 0, 0, {1}), 0.1, none}, {second, 0.2, none}}},
        {"total 1281 drops the partial", {{first, 0, none}, {fragment(1, 1281, 0, {0x60}), 0.1, none}, {second, 0.2, none}}},
        // The 16-bit sum 0xffff + 2 would wrap to 1 and pass; nothing may be
        // written and the partial goes.
        {"offset near 65535 cannot wrap past the check",
         {{first, 0, none}, {fragment(1, 1280, 0xffff, {9, 9}), 0.1, none}, {second, 0.2, none}}},
        {"still there just before 2 seconds", {{first, 10, none}, {second, 11.999, big}}},
        {"gone at 2 seconds: the late half starts a partial of its own",
         {{first, 10, none}, {second, 12, none}}},
        {"complete but no IP version", {{fragment(3, 20, 0, notIP), 0, none}}},
        {"9 bytes", {{fragment(4, 1, 0, {}), 0, none}}},
        {"1001 bytes", {{fragment(4, 1280, 0, Bytes(992, 0x60)), 0, none}}},
        {"probe type", {{fragment(4, 40, 0, small, 2), 0, none}}},
        {"probe answer type", {{fragment(4, 40, 0, small, 3), 0, none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Codec codec;
        run(codec, c.steps);
        EXPECT_LE(codec.pendingCount(), 1u);
    }
}

// Lost fragments leave partials behind; on a busy path 64 of them come
// within moments, and refusing new packets until they expired would stop
// every packet for two seconds.
TEST(QUICPacketCodecDecode, SixtyFourPendingPacketsGiveWayOldestFirst) {
    Codec codec;
    const Bytes big = ipPacket(1280);
    for (std::uint32_t id = 1; id <= 64; ++id) {
        ASSERT_FALSE(codec.decode(fragment(id, 1280, 0, slice(big, 0, 991)), id * 0.001));
    }
    EXPECT_EQ(codec.pendingCount(), 64u);
    // A one-fragment packet needs no place.
    EXPECT_EQ(codec.decode(fragment(65, 40, 0, slice(big, 0, 40)), 0.5), slice(big, 0, 40));
    EXPECT_EQ(codec.pendingCount(), 64u);
    // A new two-fragment packet takes the oldest's place and completes.
    EXPECT_FALSE(codec.decode(fragment(66, 1280, 0, slice(big, 0, 991)), 0.6));
    EXPECT_EQ(codec.pendingCount(), 64u);
    EXPECT_EQ(codec.decode(fragment(66, 1280, 991, slice(big, 991, 289)), 0.6), big);
    // The others are still whole-able; the oldest is gone.
    EXPECT_EQ(codec.decode(fragment(17, 1280, 991, slice(big, 991, 289)), 0.7), big);
    EXPECT_EQ(codec.pendingCount(), 62u);
    // Its late fragment starts a partial of its own, which never completes.
    EXPECT_FALSE(codec.decode(fragment(1, 1280, 991, slice(big, 991, 289)), 0.8));
    // Each expires two seconds after it began.
    EXPECT_EQ(codec.decode(fragment(67, 40, 0, slice(big, 0, 40)), 2.1), slice(big, 0, 40));
    EXPECT_EQ(codec.pendingCount(), 1u);
    EXPECT_EQ(codec.decode(fragment(68, 40, 0, slice(big, 0, 40)), 2.9), slice(big, 0, 40));
    EXPECT_EQ(codec.pendingCount(), 0u);
}

// A network or a node that duplicates datagrams delivers late copies of
// fragments whose packet is already complete. Each such copy must not start a
// reassembly that can never finish: 64 of them would refuse every new packet
// until they expire.
TEST(QUICPacketCodecDecode, LateCopiesOfCompletedPacketsDoNotStarveNewOnes) {
    Codec codec;
    const Bytes big = ipPacket(1280);
    for (std::uint32_t id = 1; id <= 100; ++id) {
        const Bytes first = fragment(id, 1280, 0, slice(big, 0, 991));
        const Bytes second = fragment(id, 1280, 991, slice(big, 991, 289));
        const double at = id * 0.001;
        ASSERT_FALSE(codec.decode(first, at));
        ASSERT_EQ(codec.decode(second, at), big);
        ASSERT_FALSE(codec.decode(first, at)) << id;  // the late copy
        ASSERT_FALSE(codec.decode(second, at)) << id;
    }
    EXPECT_EQ(codec.pendingCount(), 0u);
    const Bytes small = ipPacket(40);
    EXPECT_EQ(codec.decode(fragment(500, 40, 0, small), 0.2), small);
    // A one-datagram packet is not delivered twice either.
    EXPECT_FALSE(codec.decode(fragment(500, 40, 0, small), 0.3));
    // Ids are forgotten once no reassembly of theirs could still be alive,
    // so an id the sender reuses much later is taken again.
    EXPECT_EQ(codec.decode(fragment(500, 40, 0, small), 2.2), small);
}

}  // namespace
}  // namespace qm
