#pragma once

// Many UDP datagrams per system call, both ways, for one socket.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm {

// Outgoing datagrams gathered in fixed slots and handed to the socket with one
// sendmmsg. Consecutive datagrams of one size (the last of a run may be
// shorter) go as one message that the kernel cuts up (UDP segmentation
// offload); a socket or route that refuses that gets one message per datagram
// from then on. Every datagram still leaves as its own UDP datagram.
class UdpSendBatch {
public:
    static constexpr std::size_t capacity = 64;
    static constexpr std::size_t slotSize = 1500;
    // The system call, replaceable so tests can refuse segmentation.
    using SendMany = int (*)(int descriptor, mmsghdr* messages, unsigned count, int flags);

    explicit UdpSendBatch(SendMany sendMany = nullptr);

    // To a socket that is not connected: where every datagram goes.
    void setDestination(const sockaddr* address, socklen_t length);

    // Room for the next datagram (slotSize bytes); commit the length written.
    std::span<std::uint8_t> room() { return {slots_.data() + (first_ + count_) * slotSize, slotSize}; }
    void commit(std::size_t size) { sizes_[first_ + count_++] = static_cast<std::uint16_t>(size); }
    void add(std::span<const std::uint8_t> datagram);

    std::size_t count() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool full() const noexcept { return first_ + count_ == capacity; }
    bool segmenting() const noexcept { return segmenting_; }
    // Every datagram after this call goes in a message of its own.
    void stopSegmenting() noexcept { segmenting_ = false; }

    enum class Outcome { handed, blocked };
    // Hands what is held to the socket. Blocked: the socket's buffer is full;
    // what it did not take stays, in order, for the next call. A datagram the
    // socket refuses for another reason (a late ICMP error, a route gone) is
    // lost alone, as a network would lose it.
    Outcome send(int descriptor);

    // Sizes of the messages a send would make of these datagram sizes: the
    // runs the kernel is asked to cut (at most 64 datagrams and 64 KiB each).
    static std::vector<std::size_t> runs(std::span<const std::uint16_t> sizes, bool segmenting);

private:
    void drop(std::size_t datagrams);

    SendMany sendMany_;
    bool segmenting_ = true;
    std::vector<std::uint8_t> slots_;
    std::uint16_t sizes_[capacity] = {};
    std::size_t first_ = 0;  // slots before this one were handed over
    std::size_t count_ = 0;
    sockaddr_storage destination_{};
    socklen_t destinationLength_ = 0;
};

// Incoming datagrams read with one recvmmsg. With receive coalescing on (UDP
// GRO), one message may hold several datagrams of one size back to back;
// forEach gives them one by one.
class UdpReceiveBatch {
public:
    static constexpr std::size_t capacity = 8;
    static constexpr std::size_t messageRoom = 65536;

    UdpReceiveBatch();

    // Asks the kernel to coalesce received datagrams; false when it cannot
    // (they then arrive one per message, which works the same).
    static bool enableCoalescing(int descriptor);
    // Asks for a receive buffer of `bytes`, past the system's limit where
    // the process may; a smaller one works the same, it only drops sooner.
    static void reserveRoom(int descriptor, int bytes);

    // Reads what is waiting without blocking: the number of messages, or -1
    // with errno set (EAGAIN when nothing was waiting).
    int receive(int descriptor);

    // Calls visit(datagram bytes, sender address, its length) for every
    // datagram of the last receive, in order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < received_; ++i) {
            const std::uint8_t* data = buffer_.data() + i * messageRoom;
            const std::size_t length = messages_[i].msg_len;
            const std::size_t segment = segments_[i] == 0 ? length : segments_[i];
            for (std::size_t offset = 0; offset < length; offset += segment) {
                const std::size_t size = length - offset < segment ? length - offset : segment;
                visit(std::span<const std::uint8_t>(data + offset, size),
                      reinterpret_cast<const sockaddr*>(&senders_[i]), messages_[i].msg_hdr.msg_namelen);
            }
        }
    }

private:
    std::vector<std::uint8_t> buffer_;
    mmsghdr messages_[capacity] = {};
    iovec vectors_[capacity] = {};
    sockaddr_storage senders_[capacity] = {};
    alignas(cmsghdr) std::uint8_t controls_[capacity][64] = {};
    std::size_t segments_[capacity] = {};
    std::size_t received_ = 0;
};

}  // namespace qm
