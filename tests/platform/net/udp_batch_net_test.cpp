/*
 * Checks how outgoing datagrams are grouped into messages, how a batch behaves when the socket
 * refuses or fills up, and whether real sockets carry the result intact. Grouping is tested on
 * sizes alone; the sending tests put a fake system call under the batch, which cuts each message
 * back into datagrams as the kernel would, so that content and order can be compared with what was
 * added. The fake keeps its state in static members, so a case has to reset it before setting its
 * own switches. The last test needs nothing but loopback and covers the receiving side too.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/net/udp_batch.hpp"

#ifndef UDP_SEGMENT
// For system headers that lack the name; the number is the one Linux uses for this socket option.
#define UDP_SEGMENT 103
#endif

namespace qm {
namespace {

using Sizes = std::vector<std::uint16_t>;

// The kernel cuts a segmented message at one fixed size, so only its last datagram may be shorter.
// With 1030, 330, 1030, 330, 1030 each 330 closes the run its 1030 opened, which gives 2, 2, 1. In
// the count case 70 datagrams of 100 bytes are only 7,000 bytes, so the limit of 64 datagrams cuts
// them, not the size.
TEST(UdpSendBatch, GroupsRunsOfOneSizeEndedByAShorterOne) {
    struct Case {
        const char* name;
        Sizes sizes;
        bool segmenting;
        // Datagrams per message, in order; they add up to the number of sizes.
        std::vector<std::size_t> runs;
    };
    const std::vector<Case> cases = {
        {"one", {1200}, true, {1}},
        {"equal", {1200, 1200, 1200}, true, {3}},
        {"shorter last", {1200, 1200, 300}, true, {3}},
        {"alternating", {1030, 330, 1030, 330, 1030}, true, {2, 2, 1}},
        {"longer breaks", {300, 1200, 1200}, true, {1, 2}},
        {"off", {1200, 1200, 300}, false, {1, 1, 1}},
        // At most 64 KiB in one message: 54 of 1,200 bytes.
        {"bytes cap", Sizes(60, 1200), true, {54, 6}},
        {"count cap", Sizes(70, 100), true, {64, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UdpSendBatch::runs(c.sizes, c.segmenting), c.runs);
    }
}

// A stand-in for sendmmsg that records every message and can refuse
// segmentation or take only part of a call.
struct Recorder {
    static inline bool refuseSegments = false;
    // Messages taken before the socket is full (the call returns them and the
    // next one fails with EAGAIN), once.
    static inline int blockAfter = -1;
    // Set when blockAfter runs out; the next call fails once and clears it, after which the socket
    // takes messages again.
    static inline bool failNext = false;
    static inline std::vector<std::vector<std::uint8_t>> datagrams;
    static inline std::vector<std::size_t> segmentSizes;  // 0: none asked
    static inline int calls = 0;

    static void reset() {
        refuseSegments = false;
        blockAfter = -1;
        failNext = false;
        datagrams.clear();
        segmentSizes.clear();
        calls = 0;
    }
    // Keeps sendmmsg's contract: the result is the number of messages taken, and -1 with errno
    // comes only when the first one could not be sent.
    static int send(int, mmsghdr* messages, unsigned count, int) {
        ++calls;
        if (failNext) {
            failNext = false;
            errno = EAGAIN;
            return -1;
        }
        for (unsigned m = 0; m < count; ++m) {
            // With blockAfter at 1, message 0 lowers it to 0 and is recorded, then message 1 stops
            // here unrecorded and the call returns 1.
            if (blockAfter == 0) {
                blockAfter = -1;
                failNext = true;
                return static_cast<int>(m);
            }
            if (blockAfter > 0) --blockAfter;
            const msghdr& header = messages[m].msg_hdr;
            std::size_t segment = 0;
            // The cast is there because glibc's CMSG_NXTHDR wants a non-const header, though it
            // only reads it.
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
                    std::uint16_t value = 0;
                    // Copied rather than read through a pointer, since control data need not be
                    // aligned for its type.
                    std::memcpy(&value, CMSG_DATA(c), sizeof(value));
                    segment = value;
                }
            }
            if (segment != 0 && refuseSegments) {
                // Messages before the refused one were taken, so their count is returned; the
                // error shows when a later call starts with the refused message.
                if (m > 0) return static_cast<int>(m);
                errno = EIO;
                return -1;
            }
            // The buffers of one message form a single payload, and the cuts below ignore where
            // one buffer ends and the next begins.
            std::vector<std::uint8_t> joined;
            for (std::size_t v = 0; v < header.msg_iovlen; ++v) {
                const auto* base = static_cast<const std::uint8_t*>(header.msg_iov[v].iov_base);
                joined.insert(joined.end(), base, base + header.msg_iov[v].iov_len);
            }
            const std::size_t cut = segment == 0 ? joined.size() : segment;
            for (std::size_t offset = 0; offset < joined.size(); offset += cut) {
                datagrams.emplace_back(joined.begin() + static_cast<long>(offset),
                                       joined.begin() + static_cast<long>(std::min(joined.size(), offset + cut)));
            }
            segmentSizes.push_back(segment);
        }
        return static_cast<int>(count);
    }
};

// Bytes count up from the mark and wrap at 256, so a datagram cut or placed wrongly no longer
// compares equal.
std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t mark) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(mark + i);
    return bytes;
}

// The five sizes form the messages 1030+330, 1030+330 and 200; a message with a single datagram
// asks for no segmentation, hence the 0. When blocked, the first message is gone and 1030, 330,
// 200 wait; adding 90 makes them 1030+330 and 200+90, so the sizes asked are 1030, 1030, 200.
TEST(UdpSendBatch, SendsEveryDatagramInOrderWithOrWithoutSegmentation) {
    struct Case {
        const char* name;
        bool refuse;
        int blockAfter;
        std::vector<std::size_t> segments;  // what the socket was asked, per message
        bool segmentingAfter;
    };
    const std::vector<Case> cases = {
        {"segmented", false, -1, {1030, 1030, 0}, true},
        // Refused once: that message and every later one go one by one.
        {"refused", true, -1, {0, 0, 0, 0, 0}, false},
        // A full socket takes the first message; the rest wait, and what is
        // added meanwhile goes after them (200 and 90: a shorter one ends a run).
        {"blocked", false, 1, {1030, 1030, 200}, true},
    };
    const Sizes sizes = {1030, 330, 1030, 330, 200};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::reset();
        Recorder::refuseSegments = c.refuse;
        Recorder::blockAfter = c.blockAfter;
        UdpSendBatch batch(&Recorder::send);
        std::vector<std::vector<std::uint8_t>> expected;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            expected.push_back(datagram(sizes[i], static_cast<std::uint8_t>(i * 40)));
            batch.add(expected.back());
        }
        if (c.blockAfter >= 0) {
            EXPECT_EQ(batch.send(3), UdpSendBatch::Outcome::blocked);
            // The one message taken held two of the five datagrams.
            EXPECT_EQ(batch.count(), 3u);
            // Written meanwhile: goes after what waited.
            expected.push_back(datagram(90, 7));
            batch.add(expected.back());
        }
        EXPECT_EQ(batch.send(3), UdpSendBatch::Outcome::handed);
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(Recorder::datagrams, expected);
        // A refused attempt leaves no entry, because the recorder returns before it records; the
        // refused case therefore shows five plain messages.
        EXPECT_EQ(Recorder::segmentSizes, c.segments);
        EXPECT_EQ(batch.segmenting(), c.segmentingAfter);
    }
}

TEST(UdpSendBatch, ADatagramTheSocketRefusesIsLostAlone) {
    static std::vector<std::size_t> offered;  // first datagram's size, per call
    UdpSendBatch batch([](int, mmsghdr* messages, unsigned, int) -> int {
        offered.push_back(messages[0].msg_hdr.msg_iov[0].iov_len);
        // Only the first call fails. A retry of the lost datagram would show 100 twice, and giving
        // up would leave 300 unoffered.
        if (offered.size() == 1) {
            errno = ECONNREFUSED;
            return -1;
        }
        return 1;
    });
    batch.add(datagram(100, 0));
    batch.add(datagram(300, 0));  // longer: a message of its own
    EXPECT_EQ(batch.send(3), UdpSendBatch::Outcome::handed);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(offered, (std::vector<std::size_t>{100, 300}));
}

// Two real sockets on loopback: what one batch sends, the other reads whole
// and in order, whether or not the kernel coalesced it on the way.
TEST(UdpBatch, CarriesDatagramsOverLoopback) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back for the
    // sender to connect to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    UdpReceiveBatch::enableCoalescing(receiver);

    UdpSendBatch batch;
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::size_t i = 0; i < 40; ++i) {
        // Four of 1,200 bytes and then one of 333, eight times over: each short one ends a run of
        // five.
        const std::size_t size = i % 5 == 4 ? 333 : 1200;
        expected.push_back(datagram(size, static_cast<std::uint8_t>(i)));
        batch.add(expected.back());
    }
    ASSERT_EQ(batch.send(sender), UdpSendBatch::Outcome::handed);

    std::vector<std::vector<std::uint8_t>> received;
    UdpReceiveBatch incoming;
    // One receive may bring only part of the batch, so the loop goes by the count; the poll limit
    // turns a lost datagram into a failure instead of a hang.
    while (received.size() < expected.size()) {
        pollfd wait{receiver, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 5000), 1) << "got " << received.size();
        ASSERT_GT(incoming.receive(receiver), 0);
        incoming.forEach([&](std::span<const std::uint8_t> bytes, const sockaddr*, socklen_t) {
            // Copied out, since the same batch is filled again on the next round.
            received.emplace_back(bytes.begin(), bytes.end());
        });
    }
    EXPECT_EQ(received, expected);
    ::close(sender);
    ::close(receiver);
}

}  // namespace
}  // namespace qm
