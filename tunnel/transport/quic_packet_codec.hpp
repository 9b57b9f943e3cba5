#pragma once

// Cuts IP packets into numbered datagram fragments and puts received
// fragments back together, for the QUIC data channel. No I/O: the channel
// hands it packets and datagrams and sends or delivers what comes out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/bytes.hpp"

namespace qm {

// A data fragment, all integers big-endian:
//   [0x01][u32 packet id][u16 total length 1-1280][u16 offset][payload 1-991]
// Datagrams of other types (probe 2, probe answer 3) are the channel's and
// are ignored here.
//
// Datagrams may be lost, duplicated or reordered. Reassembly is bounded: at
// most 64 packets under reassembly (a new one takes the place of the oldest),
// each for at most 2 seconds; a packet that cannot be completed is simply not
// delivered. Ids of packets completed in
// the last 2 seconds are remembered (a bounded number of them), so a late
// copy of one of their fragments is dropped instead of starting a
// reassembly that could never finish and would hold one of the 64 places.
//
// A plain value; only its owner's serial queue touches it.
class QUICPacketCodec {
public:
    static constexpr std::uint8_t fragmentType = 0x01;
    static constexpr std::size_t headerSize = 9;
    static constexpr std::size_t maxPayload = 991;
    static constexpr std::size_t maxDatagram = headerSize + maxPayload;  // 1000
    static constexpr std::size_t maxPacket = 1280;
    static constexpr std::size_t maxPending = 64;
    // Seconds a reassembly may live after its first fragment.
    static constexpr double reassemblyLifetime = 2.0;
    // How many completed ids are remembered at most (the oldest go first).
    static constexpr std::size_t maxRemembered = 8192;

    // Advances the packet id and returns the packet's datagrams in offset
    // order. Throws OstaError.message "Некорректный IP-пакет" for an empty
    // packet, one longer than 1,280 bytes or one whose first nibble is not an
    // IP version (4 or 6); the id is not used up then.
    std::vector<Bytes> encode(std::span<const std::uint8_t> packet);

    // The same fragments without copying the packet: each is its header and
    // the part of `packet` it carries, which stays the caller's. Same checks,
    // same throw, same ids as encode.
    static constexpr std::size_t maxFragments = (maxPacket + maxPayload - 1) / maxPayload;
    struct Fragment {
        std::array<std::uint8_t, headerSize> header;
        std::span<const std::uint8_t> payload;
    };
    struct Fragments {
        std::array<Fragment, maxFragments> items;
        std::size_t count = 0;
        std::span<const Fragment> view() const noexcept { return {items.data(), count}; }
    };
    Fragments split(std::span<const std::uint8_t> packet);

    // Takes one received datagram at `now` (seconds on a monotonic clock) and
    // returns the packet it completes, if any. Never throws.
    std::optional<Bytes> decode(std::span<const std::uint8_t> datagram, double now);

    // The id of the last packet encoded (0 before the first).
    std::uint32_t packetID() const noexcept { return packetID_; }
    void setPacketID(std::uint32_t id) noexcept { packetID_ = id; }
    std::size_t pendingCount() const noexcept { return pending_.size(); }

private:
    struct Partial {
        std::uint32_t id = 0;
        std::uint16_t total = 0;
        std::size_t count = 0;
        double created = 0;
        Bytes data;
        // The byte ranges filled so far, [first, end), never overlapping:
        // a fragment is checked against a few ranges, not byte by byte.
        std::vector<std::pair<std::uint16_t, std::uint16_t>> filled;
    };
    struct Completed {
        std::uint32_t id;
        double at;
    };

    void expire(double now);
    void remember(std::uint32_t id, double now);
    void removePartial(std::size_t index);

    std::uint32_t packetID_ = 0;
    std::vector<Partial> pending_;
    std::deque<Completed> completed_;
    std::unordered_set<std::uint32_t> completedIds_;
};

}  // namespace qm
