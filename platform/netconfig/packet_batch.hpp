#pragma once

// IP packets gathered in one buffer, each behind a 4-byte big-endian length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "platform/core/bytes.hpp"

namespace qm {

// However many packets it holds, a batch is one allocation, and its room is
// kept when it is emptied, so a loop that reuses one batch allocates nothing
// per packet. The layout (length, packet, length, packet, ...) is the one the
// tunnel stream carries, so a stream channel writes the buffer as it is. A
// reader writes packets in place (beginPacket, endPacket); others add copies.
class PacketBatch {
public:
    static constexpr std::size_t headerSize = 4;

    PacketBatch() = default;

    // Room for `bytes` of packets and `packets` headers, so adding them
    // does not grow the buffer.
    void reserve(std::size_t packets, std::size_t bytes) {
        frames_.reserve(frames_.size() + packets * headerSize + bytes);
    }
    void add(std::span<const std::uint8_t> packet) {
        const auto room = beginPacket(packet.size());
        std::copy(packet.begin(), packet.end(), room.begin());
        endPacket(packet.size());
    }
    // Writing a packet in place: room for up to `capacity` bytes at the end
    // (valid until the batch next grows), then endPacket with the length
    // actually written, or abandonPacket. Nothing else is added in between.
    std::span<std::uint8_t> beginPacket(std::size_t capacity) {
        open_ = frames_.size();
        frames_.resize(open_ + headerSize + capacity);
        return std::span<std::uint8_t>(frames_.data() + open_ + headerSize, capacity);
    }
    void endPacket(std::size_t length) {
        std::uint8_t* header = frames_.data() + open_;
        header[0] = static_cast<std::uint8_t>(length >> 24);
        header[1] = static_cast<std::uint8_t>(length >> 16);
        header[2] = static_cast<std::uint8_t>(length >> 8);
        header[3] = static_cast<std::uint8_t>(length);
        frames_.resize(open_ + headerSize + length);
        ++count_;
        payloadBytes_ += length;
        if (length > largest_) largest_ = length;
    }
    void abandonPacket() { frames_.resize(open_); }
    // Empties the batch, keeping its room.
    void clear() noexcept {
        frames_.clear();
        count_ = 0;
        payloadBytes_ = 0;
        largest_ = 0;
        open_ = 0;
    }

    std::size_t count() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // The packets' own bytes, without the headers.
    std::size_t payloadBytes() const noexcept { return payloadBytes_; }
    std::size_t largest() const noexcept { return largest_; }
    // The headers and packets, in the order the packets were added.
    const Bytes& frames() const noexcept { return frames_; }
    // Hands the buffer over and leaves the batch empty.
    Bytes takeFrames() noexcept {
        Bytes frames = std::move(frames_);
        clear();
        return frames;
    }

    // Calls `visit` with each packet's bytes, in order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        std::size_t offset = 0;
        while (offset + headerSize <= frames_.size()) {
            const std::size_t length = (std::size_t{frames_[offset]} << 24) | (std::size_t{frames_[offset + 1]} << 16) |
                                       (std::size_t{frames_[offset + 2]} << 8) | std::size_t{frames_[offset + 3]};
            offset += headerSize;
            visit(std::span<const std::uint8_t>(frames_.data() + offset, length));
            offset += length;
        }
    }
    // The packets as a list of their own (for channels that take one).
    std::vector<Bytes> toPackets() const {
        std::vector<Bytes> packets;
        packets.reserve(count_);
        forEach([&](std::span<const std::uint8_t> packet) { packets.emplace_back(packet.begin(), packet.end()); });
        return packets;
    }

private:
    Bytes frames_;
    std::size_t count_ = 0;
    std::size_t payloadBytes_ = 0;
    std::size_t largest_ = 0;
    std::size_t open_ = 0;
};

}  // namespace qm
