#pragma once

// Turns what one read from a TUN device with virtio headers returns into
// the tunnel's IP packets: a packet whose checksum the device left partial
// gets it finished, and one large TCP or UDP packet (up to 64 KiB, offered
// by the kernel's segmentation offloads) is cut into packets of at most the
// tunnel's MTU, each with its own lengths, identifiers, sequence numbers,
// flags and checksums. Each packet is written once, in place, into the
// batch. A read with a bad or truncated header, or a large packet that
// cannot be cut, adds nothing and is counted.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "platform/netconfig/packet_batch.hpp"

namespace qm {

class TunSegmenter {
public:
    explicit TunSegmenter(std::size_t mtu) : mtu_(mtu) {}

    void setMtu(std::size_t mtu) noexcept { mtu_.store(mtu, std::memory_order_relaxed); }
    std::size_t mtu() const noexcept { return mtu_.load(std::memory_order_relaxed); }

    // How much more the batch takes: packets, and bytes of its buffer
    // (each packet with its length header).
    struct Room {
        Room(std::size_t packets, std::size_t bytes = std::numeric_limits<std::size_t>::max())
            : packets(packets), bytes(bytes) {}
        std::size_t packets;
        std::size_t bytes;
    };
    struct Progress {
        std::size_t packets = 0;  // added to the batch by this call
        bool finished = true;     // false: call again with `first` moved on
    };
    // Adds the packets of `read` (header and packet) that fit in `room`,
    // starting with its segment number `first`. The read's bytes may be
    // changed (a partial checksum finished in place).
    Progress split(std::span<std::uint8_t> read, PacketBatch& batch, Room room, std::size_t first = 0);

    // Reads refused since this segmenter was made.
    std::uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
    // Large packets cut (counted once each, when their first segment is out).
    std::uint64_t cut() const noexcept { return cut_.load(std::memory_order_relaxed); }

private:
    Progress refuse() {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return {};
    }

    std::atomic<std::size_t> mtu_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> cut_{0};
};

}  // namespace qm
