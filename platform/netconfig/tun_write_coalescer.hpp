#pragma once

// Plans the writes of a batch of IP packets to a TUN device with virtio
// headers. Consecutive TCP segments of one flow (same addresses, ports,
// acknowledgment, window and options, contiguous sequence numbers, only
// ACK and PSH, equal payloads but for a shorter last one) become one large
// packet behind a header that tells the kernel to treat it as those
// segments, as if its own receive offload had joined them; every other
// packet goes as it is behind an empty header. A write is a list of pieces
// for writev(): a header (with the joined packet's headers after it) from
// this object's scratch room, then views of the caller's packets, so the
// payloads are not copied.

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/netconfig/virtio_net_header.hpp"

namespace qm {

class TunWriteCoalescer {
public:
    using PacketViews = std::span<const std::span<const std::uint8_t>>;
    // At most this many segments are joined into one write.
    static constexpr std::size_t maxSegments = 64;
    // A joined packet's length still fits the 16-bit IP length fields.
    static constexpr std::size_t maxJoinedBytes = 65'535;

    // `join`: false writes every packet on its own (a device whose kernel
    // refused the segmentation offloads).
    explicit TunWriteCoalescer(bool join) : join_(join) {}

    // Calls `write(std::span<const iovec>)` once per write, in order;
    // returns false when any write returned false (the rest are still tried).
    template <class Write>
    bool plan(PacketViews packets, Write&& write) {
        bool all = true;
        std::size_t index = 0;
        while (index < packets.size()) {
            const std::size_t count = join_ ? runLength(packets, index) : 1;
            std::size_t pieces;
            if (count < 2) {
                zero_.fill(0);
                pieces_[0] = {zero_.data(), zero_.size()};
                pieces_[1] = {const_cast<std::uint8_t*>(packets[index].data()), packets[index].size()};
                pieces = 2;
            } else {
                pieces = joined(packets.subspan(index, count));
                ++joinedWrites_;
            }
            if (!write(std::span<const iovec>(pieces_.data(), pieces))) all = false;
            index += count;
        }
        return all;
    }

    // Writes that joined several packets, since this object was made.
    std::uint64_t joinedWrites() const noexcept { return joinedWrites_; }

    // How many packets from `index` on join into one write (1: none).
    static std::size_t runLength(PacketViews packets, std::size_t index);

private:
    // Fills the pieces of the joined write of `run`; returns their number.
    std::size_t joined(PacketViews run);

    bool join_;
    std::uint64_t joinedWrites_ = 0;
    std::array<std::uint8_t, VirtioNetHeader::size> zero_{};
    // The header and the first packet's IP and TCP headers (at most 60 + 60).
    std::array<std::uint8_t, VirtioNetHeader::size + 120> scratch_{};
    std::array<iovec, maxSegments + 1> pieces_{};
};

}  // namespace qm
