#pragma once

// IP packets to send, gathered in one buffer as the frames of the tunnel stream.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "platform/core/bytes.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {

// A batch of outgoing IP packets, each already behind its 4-byte length as
// the stream carries it, all in one buffer: however many packets it holds,
// a batch is one allocation, and a stream channel writes it as it is instead
// of copying every packet into a frame of its own. A channel that sends
// packets some other way reads them one by one (forEach).
//
// Packets are added as they are; the send skips those longer than the
// channel's limit, as it does for a list of packets.
class TunnelPacketBatch {
public:
    TunnelPacketBatch() = default;

    // Room for `bytes` of packets and `packets` headers, so adding them
    // does not grow the buffer.
    void reserve(std::size_t packets, std::size_t bytes) {
        frames_.reserve(frames_.size() + packets * TunnelFrame::headerSize + bytes);
    }
    void add(std::span<const std::uint8_t> packet) {
        const std::size_t length = packet.size();
        const std::uint8_t header[TunnelFrame::headerSize] = {
            static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        frames_.insert(frames_.end(), std::begin(header), std::end(header));
        frames_.insert(frames_.end(), packet.begin(), packet.end());
        ++count_;
        payloadBytes_ += packet.size();
        if (packet.size() > largest_) largest_ = packet.size();
    }
    // Empties the batch, keeping its room.
    void clear() noexcept {
        frames_.clear();
        count_ = 0;
        payloadBytes_ = 0;
        largest_ = 0;
    }

    std::size_t count() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // The packets' own bytes, without the headers.
    std::size_t payloadBytes() const noexcept { return payloadBytes_; }
    std::size_t largest() const noexcept { return largest_; }
    // The frames, in the order the packets were added.
    const Bytes& frames() const noexcept { return frames_; }
    // Hands the frames over and leaves the batch empty.
    Bytes takeFrames() noexcept {
        Bytes frames = std::move(frames_);
        clear();
        return frames;
    }

    // Calls `visit` with each packet's bytes, in order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        std::size_t offset = 0;
        while (offset + TunnelFrame::headerSize <= frames_.size()) {
            const std::size_t length = TunnelFrame::readLength(frames_.data() + offset);
            offset += TunnelFrame::headerSize;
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
};

}  // namespace qm
