/*
 * Moves UDP datagrams in batches, gathering outgoing ones in slots and cutting coalesced incoming
 * ones apart again. On the way out add copies into the next slot, send groups the slots with runs
 * into as few messages as it may, and drop steps past what the kernel took. On the way in receive
 * fills the buffers and notes a segment size per message, which forEach uses later. Neither class
 * locks, so calls on one batch must not overlap.
 */
#include "platform/net/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qm {
namespace {

// The kernel cuts at most this many datagrams out of one message, and a
// message is at most one IP datagram's worth of bytes.
constexpr std::size_t maxSegments = 64;
// Stays under the 65535-byte limit of an IP datagram to leave space for headers. For 1200-byte
// datagrams it binds first: 65000 / 1200 gives 54 per run, not 64.
constexpr std::size_t maxRunBytes = 65000;

int systemSendMany(int descriptor, mmsghdr* messages, unsigned count, int flags) {
    return ::sendmmsg(descriptor, messages, count, flags);
}

// EINVAL can have other causes, so send asks this only about a message that did request
// segmentation.
bool segmentationRefused(int error) {
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

UdpSendBatch::UdpSendBatch(SendMany sendMany)
    : sendMany_(sendMany ? sendMany : &systemSendMany), slots_(capacity * slotSize) {}

void UdpSendBatch::setDestination(const sockaddr* address, socklen_t length) {
    std::memcpy(&destination_, address, std::min<std::size_t>(length, sizeof(destination_)));
    destinationLength_ = length;
}

// Needs full() to be false, since neither room nor commit checks it. A datagram longer than a slot
// is cut to 1500 bytes.
void UdpSendBatch::add(std::span<const std::uint8_t> datagram) {
    const auto target = room();
    const std::size_t size = std::min(datagram.size(), target.size());
    std::memcpy(target.data(), datagram.data(), size);
    commit(size);
}

// Works greedily from the left: sizes 1200, 1200, 500, 1200 give runs of 3 and 1, because the 500
// joins its run and then closes it. A larger or empty datagram starts a new run.
std::vector<std::size_t> UdpSendBatch::runs(std::span<const std::uint16_t> sizes, bool segmenting) {
    std::vector<std::size_t> result;
    for (std::size_t i = 0; i < sizes.size();) {
        std::size_t run = 1;
        if (segmenting && sizes[i] > 0) {
            const std::size_t segment = sizes[i];
            const std::size_t limit = std::min(maxSegments, maxRunBytes / segment);
            while (i + run < sizes.size() && run < limit) {
                const std::size_t next = sizes[i + run];
                if (next == 0 || next > segment) break;
                ++run;
                if (next < segment) break;  // a shorter one ends the run
            }
        }
        result.push_back(run);
        i += run;
    }
    return result;
}

// Slots are reclaimed only when the batch empties. With 64 held and 10 taken, first_ is 10 and
// count_ is 54, so full() stays true.
void UdpSendBatch::drop(std::size_t datagrams) {
    first_ += datagrams;
    count_ -= datagrams;
    if (count_ == 0) first_ = 0;
}

UdpSendBatch::Outcome UdpSendBatch::send(int descriptor) {
    mmsghdr messages[capacity];
    iovec vectors[capacity];
    alignas(cmsghdr) std::uint8_t controls[capacity][CMSG_SPACE(sizeof(std::uint16_t))];
    while (count_ > 0) {
        const auto lengths = runs(std::span<const std::uint16_t>(sizes_ + first_, count_), segmenting_);
        std::size_t slot = first_;
        for (std::size_t m = 0; m < lengths.size(); ++m) {
            mmsghdr& message = messages[m];
            std::memset(&message, 0, sizeof(message));
            for (std::size_t k = 0; k < lengths[m]; ++k, ++slot) {
                vectors[slot - first_] = {slots_.data() + slot * slotSize, sizes_[slot]};
            }
            // The inner loop left slot one past this run, so stepping back by its length finds the
            // run's first vector.
            message.msg_hdr.msg_iov = &vectors[slot - first_ - lengths[m]];
            message.msg_hdr.msg_iovlen = lengths[m];
            if (destinationLength_ > 0) {
                message.msg_hdr.msg_name = &destination_;
                message.msg_hdr.msg_namelen = destinationLength_;
            }
            if (lengths[m] > 1) {
                message.msg_hdr.msg_control = controls[m];
                message.msg_hdr.msg_controllen = sizeof(controls[m]);
                cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
                header->cmsg_level = SOL_UDP;
                header->cmsg_type = UDP_SEGMENT;
                header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                // The first datagram sets the cut size, as only the last of a run may be shorter.
                const auto segment = static_cast<std::uint16_t>(sizes_[slot - lengths[m]]);
                std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
            }
        }
        const int sent = sendMany_(descriptor, messages, static_cast<unsigned>(lengths.size()), MSG_DONTWAIT);
        if (sent > 0) {
            std::size_t datagrams = 0;
            for (int m = 0; m < sent; ++m) datagrams += lengths[static_cast<std::size_t>(m)];
            drop(datagrams);
            continue;
        }
        // sendmmsg reports an error only when its first message fails, so the error belongs to
        // lengths[0]. A result of 0 counts as EAGAIN, which keeps the loop from spinning.
        const int error = sent < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return Outcome::blocked;
        if (lengths[0] > 1 && segmentationRefused(error)) {
            // Once refused, always refused: this socket's path cannot segment.
            segmenting_ = false;
            continue;
        }
        drop(lengths[0]);
    }
    return Outcome::handed;
}

UdpReceiveBatch::UdpReceiveBatch() : buffer_(capacity * messageRoom) {}

bool UdpReceiveBatch::enableCoalescing(int descriptor) {
    const int on = 1;
    return ::setsockopt(descriptor, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

void UdpReceiveBatch::reserveRoom(int descriptor, int bytes) {
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
}

// The kernel overwrites the address and control lengths on a read, so each header is rebuilt
// first. Clearing received_ leaves forEach nothing to visit when the read fails.
int UdpReceiveBatch::receive(int descriptor) {
    received_ = 0;
    for (std::size_t i = 0; i < capacity; ++i) {
        vectors_[i] = {buffer_.data() + i * messageRoom, messageRoom};
        std::memset(&messages_[i], 0, sizeof(mmsghdr));
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = &senders_[i];
        messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        messages_[i].msg_hdr.msg_control = controls_[i];
        messages_[i].msg_hdr.msg_controllen = sizeof(controls_[i]);
    }
    const int count = ::recvmmsg(descriptor, messages_, capacity, MSG_DONTWAIT, nullptr);
    if (count <= 0) return count;
    for (int i = 0; i < count; ++i) {
        // Zero means not coalesced, and forEach then takes the message whole. With a segment of
        // 1200, a 3000-byte message becomes 1200, 1200 and 600.
        segments_[i] = 0;
        msghdr& header = messages_[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), std::min<std::size_t>(sizeof(segment), c->cmsg_len - CMSG_LEN(0)));
                if (segment > 0) segments_[i] = static_cast<std::size_t>(segment);
            }
        }
    }
    received_ = static_cast<std::size_t>(count);
    return count;
}

}  // namespace qm
