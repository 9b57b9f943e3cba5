// The TUN device's packet flow with the kernel's offloads on, on for TCP
// only (a kernel without UDP segmentation) and off: a TCP connection and
// segmented UDP datagrams cross the device both ways, each packet at most
// the tunnel's MTU, through a reflector that sends every packet back
// toward the namespace's own sockets (as if a node answered).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "platform/netconfig/linux_tunnel_network.hpp"
#include "platform/netconfig/recording_link_dns.hpp"
#include "platform/netconfig/tun_packet_flow.hpp"
#include "platform/runtime/runtime.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "tests/support/netlink_read_back.hpp"
#include "tests/support/packet_checksums.hpp"
#include "tests/support/wait.hpp"

#ifndef UDP_SEGMENT
// For system headers that lack the name; the number is the one Linux uses for this socket option.
#define UDP_SEGMENT 103
#endif

namespace qm {
namespace {

constexpr PolicyTable table{7120, 7120};
// Given to the device through the settings and used again as the upper limit for every packet the
// reflector sees.
constexpr std::size_t mtu = 1280;

TunnelNetworkSettings settings() {
    TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "198.51.100.10";
    settings.mtu = mtu;
    settings.ipv4Settings = IPv4Settings{{"10.77.0.2"}, {"255.255.255.255"},
                                         std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0"}}, std::nullopt};
    settings.ipv6Settings =
        IPv6Settings{{"fd00:77::2"}, {128}, std::vector<IPv6Route>{{"2001:db8:1::", 48}}, std::nullopt};
    return settings;
}

// The address in network byte order, 4 or 16 bytes, ready to be compared with or copied into a
// packet header.
Bytes address(int family, const char* text) {
    Bytes bytes(family == AF_INET ? 4 : 16);
    inet_pton(family, text, bytes.data());
    return bytes;
}

// Sends what the namespace sends to the far address back to it from the
// alias, and what it sends to the alias back from the far address: both
// ends of a connection are the namespace's own sockets, joined through the
// device.
class Reflector : public std::enable_shared_from_this<Reflector> {
public:
    explicit Reflector(std::shared_ptr<PacketFlow> flow) : flow_(std::move(flow)) {}

    // The reflector must already be owned by a shared_ptr, because read() calls
    // shared_from_this().
    void start() { read(PacketBatch{}); }

    // These counters are atomic because the test's thread reads them while the read callback may
    // be running on another.
    std::atomic<std::size_t> largest{0};
    std::atomic<std::size_t> largestBatch{0};
    std::atomic<std::size_t> udpPackets{0};
    std::atomic<bool> badChecksum{false};
    std::atomic<std::size_t> failedWrites{0};

private:
    // One read is pending at a time: the next is asked for only after reflect() is done, and it
    // hands the batch back as room for new packets. The callback owns the reflector, which owns
    // the flow, so both outlive a pending read.
    void read(PacketBatch room) {
        flow_->readBatch(std::move(room), [self = shared_from_this()](PacketBatch batch) {
            self->reflect(batch);
            self->read(std::move(batch));
        });
    }

    void reflect(const PacketBatch& batch) {
        if (batch.largest() > largest) largest = batch.largest();
        if (batch.frames().size() > largestBatch) largestBatch = batch.frames().size();
        std::vector<Bytes> out;
        batch.forEach([&](std::span<const std::uint8_t> view) {
            Bytes packet(view.begin(), view.end());
            const bool v6 = (packet[0] >> 4) == 6;
            // Where the source address starts and how long it is; the destination follows
            // directly, at bytes 16 to 19 in IPv4 and 24 to 39 in IPv6.
            const std::size_t source = v6 ? 8 : 12, length = v6 ? 16 : 4;
            // For IPv6 this is the first next-header field only; a packet with an extension header
            // is not followed further and is dropped below.
            const std::uint8_t protocol = v6 ? packet[6] : packet[9];
            if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return;
            // Checked before the rewrite, which computes new checksums and would hide a wrong one.
            // With offloads on, the kernel may hand over packets whose transport checksum is
            // unfinished, so this also shows that it was completed.
            if (!test::networkChecksumValid(packet) || !test::transportChecksumValid(packet)) badChecksum = true;
            if (protocol == IPPROTO_UDP) ++udpPackets;
            const Bytes far = v6 ? address(AF_INET6, "2001:db8:1::9") : address(AF_INET, "203.0.113.9");
            const Bytes alias = v6 ? address(AF_INET6, "2001:db8:1::a") : address(AF_INET, "203.0.113.10");
            const Bytes local = v6 ? address(AF_INET6, "fd00:77::2") : address(AF_INET, "10.77.0.2");
            const Bytes destination(packet.begin() + source + length, packet.begin() + source + 2 * length);
            if (destination != far && destination != alias) return;
            const Bytes& from = destination == far ? alias : far;
            std::copy(from.begin(), from.end(), packet.begin() + source);
            std::copy(local.begin(), local.end(), packet.begin() + source + length);
            // The addresses count in the IPv4 header checksum and in the TCP and UDP ones, so all
            // have to be computed again.
            out.push_back(test::withChecksums(std::move(packet)));
        });
        // The views only borrow the bytes, so out has to stay alive until the write returns.
        // Writing the whole batch in one call gives the flow neighbouring packets it can join.
        std::vector<std::span<const std::uint8_t>> views(out.begin(), out.end());
        if (!views.empty() && !flow_->writeBatch(views)) ++failedWrites;
    }

    std::shared_ptr<PacketFlow> flow_;
};

// Owns the descriptor and closes it, so there should be one object per descriptor. A negative one
// from a failed call is accepted and left alone.
struct Socket {
    int fd;
    explicit Socket(int fd) : fd(fd) {
        // Ten seconds, after which a blocked call fails, so lost packets end in a failed check
        // instead of a hang. On Linux the limits also hold for accept and connect.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// The storage fits either family; size is set to the length of the one in use, which the socket
// calls need.
sockaddr_storage endpoint(bool v6, const char* text, std::uint16_t port, socklen_t& size) {
    sockaddr_storage storage{};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
        size = sizeof *a;
    }
    return storage;
}

// The step of 13 alone repeats every 256 bytes. Adding one more every 4,093 bytes breaks that:
// byte 256 equals byte 0, but byte 4,096 is one higher, so exchanged blocks of 4 KiB show up.
Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 4093);
    return bytes;
}

bool sendAll(int fd, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error result here instead of a signal that would end the test program.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// On an error, a time-out or the end of the stream it returns what has arrived so far, which the
// caller's comparison then shows as too short.
Bytes receiveAll(int fd, std::size_t size) {
    Bytes bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const auto n = ::recv(fd, bytes.data() + got, size - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

class TunPacketFlowNs : public ::testing::TestWithParam<TunOffloadMode> {
protected:
    void SetUp() override {
        QM_REQUIRE_NETWORK_NAMESPACE();
        runtime_ = std::make_unique<Runtime>(2);
        network_ = std::make_unique<LinuxTunnelNetwork>(*runtime_, dns_, table, "qmoff%d");
        // Has to come before openDevice(), since a device gets its offloads when it is opened.
        network_->setOffloads(GetParam(), Logger(log_, "test", "network"));
        device_ = network_->openDevice();
        // The tests read counters and offloads that only the concrete flow has.
        flow_ = std::dynamic_pointer_cast<TunPacketFlow>(device_->packetFlow());
        ASSERT_TRUE(flow_);
        std::promise<std::optional<Error>> applied;
        auto future = applied.get_future();
        // The callback refers to a local promise, so SetUp waits for the result before it goes on.
        device_->settingsApplier()->apply(settings(), [&](std::optional<Error> error) { applied.set_value(error); });
        ASSERT_EQ(test::awaitFuture(future), std::nullopt);
        // The kernel takes the device's IPv6 address as its own (its route
        // in the local table) only once it sees the new link up, a moment
        // later; until then packets to it are dropped.
        ASSERT_TRUE(test::waitUntil([] {
            return test::readKernelState(RT_TABLE_LOCAL, 0).tableRoutes.count("fd00:77::2/128 dev") == 1;
        }));
        reflector_ = std::make_shared<Reflector>(flow_);
        reflector_->start();
    }
    // The device is closed first, while the flow and the reflector still exist. The runtime goes
    // last because the network was built on a reference to it. The null check matters when SetUp
    // ended early.
    void TearDown() override {
        if (device_) device_->close();
        reflector_.reset();
        flow_.reset();
        device_.reset();
        network_.reset();
        runtime_.reset();
    }

    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<RecordingLinkDns> dns_ = std::make_shared<RecordingLinkDns>();
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    std::unique_ptr<LinuxTunnelNetwork> network_;
    std::shared_ptr<TunnelDevice> device_;
    std::shared_ptr<TunPacketFlow> flow_;
    std::shared_ptr<Reflector> reflector_;
};

TEST_P(TunPacketFlowNs, OpensWithTheOffloadsAskedForThatTheKernelAccepts) {
    const auto offloads = flow_->offloads();
    EXPECT_EQ(offloads.header, GetParam() != TunOffloadMode::off);
    EXPECT_EQ(offloads.tcp, GetParam() != TunOffloadMode::off);
    // With all offloads asked for, UDP may be there or not, depending on the kernel, so it is
    // checked only in the modes that must not have it.
    if (GetParam() != TunOffloadMode::all) {
        EXPECT_FALSE(offloads.udp);
    }
    EXPECT_EQ(flow_->mtu(), mtu);

    // Said once, for the first device.
    const std::vector<std::string> said{"Tunnel device offloads: " + offloads.text()};
    EXPECT_EQ(log_->messages(), said);
    auto second = network_->openDevice();
    EXPECT_EQ(log_->messages(), said);
    second->close();
}

// Client and server are both local sockets, and each direction crosses the device twice, out to
// the reflector and back in. The large transfer gives the kernel reason to use big segments and
// the flow packets to join.
TEST_P(TunPacketFlowNs, ATcpConnectionCarriesDataBothWays) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const int family = v6 ? AF_INET6 : AF_INET;
        Socket listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t size;
        auto any = endpoint(v6, v6 ? "::" : "0.0.0.0", 7000, size);
        // Both rounds use port 7000, so the second must be able to bind while connections of the
        // first are still winding down.
        const int on = 1;
        ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), size), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener.fd, 1), 0);

        Socket client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto far = endpoint(v6, v6 ? "2001:db8:1::9" : "203.0.113.9", 7000, size);
        // Returns before accept() is called, because the kernel completes the handshake for a
        // listening socket; one thread can therefore do both.
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&far), size), 0) << std::strerror(errno);
        Socket server(::accept(listener.fd, nullptr, nullptr));
        ASSERT_GE(server.fd, 0) << std::strerror(errno);

        const Bytes up = pattern(6 << 20, 1), down = pattern(6 << 20, 2);
        // Runs on its own thread, as 6 MiB may not fit in the socket buffers and the sender would
        // then wait for a reader. The order, up and then down, matches the two reads below.
        auto sending = std::async(std::launch::async, [&] { return sendAll(client.fd, up) && sendAll(server.fd, down); });
        EXPECT_EQ(receiveAll(server.fd, up.size()), up);
        EXPECT_EQ(receiveAll(client.fd, down.size()), down);
        EXPECT_TRUE(sending.get());
    }
    // Holds in all modes: where the kernel hands over a larger packet, the flow must have cut it
    // before the reflector sees it.
    EXPECT_LE(reflector_->largest, mtu);
    EXPECT_LE(reflector_->largestBatch, TunPacketFlow::maxBatchBytes);
    EXPECT_FALSE(reflector_->badChecksum);
    EXPECT_EQ(flow_->refusedReads(), 0u);
    if (GetParam() == TunOffloadMode::off) {
        EXPECT_EQ(flow_->largeReads(), 0u);
        EXPECT_EQ(flow_->joinedWrites(), 0u);
    } else {
        // The kernel handed over large packets and took joined ones.
        EXPECT_GT(flow_->largeReads(), 0u);
        EXPECT_GT(flow_->joinedWrites(), 0u);
    }
}

// A single send of 5,321 bytes with a segment size of 1,000 has to arrive as five datagrams of
// 1,000 bytes and one of 321, whether the kernel or the flow does the cutting.
TEST_P(TunPacketFlowNs, SegmentedUdpArrivesAsSeparateDatagrams) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const int family = v6 ? AF_INET6 : AF_INET;
        Socket receiver(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        socklen_t size;
        auto any = endpoint(v6, v6 ? "::" : "0.0.0.0", 7001, size);
        ASSERT_EQ(::bind(receiver.fd, reinterpret_cast<sockaddr*>(&any), size), 0);
        Socket sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int segment = 1000;
        ASSERT_EQ(::setsockopt(sender.fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
        auto far = endpoint(v6, v6 ? "2001:db8:1::9" : "203.0.113.9", 7001, size);
        const Bytes message = pattern(5 * 1000 + 321, 3);
        // The counter runs on across both families, so each round looks at the difference.
        const std::size_t before = reflector_->udpPackets;
        ASSERT_EQ(::sendto(sender.fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&far), size),
                  static_cast<ssize_t>(message.size()))
            << std::strerror(errno);
        Bytes received;
        for (int i = 0; i < 6; ++i) {
            // Larger than a segment, so a datagram that was not cut shows up as too long instead
            // of being trimmed to the expected 1,000.
            std::uint8_t buffer[2000];
            const auto n = ::recv(receiver.fd, buffer, sizeof buffer, 0);
            ASSERT_EQ(n, i < 5 ? 1000 : 321) << "datagram " << i << ", reflected " << reflector_->udpPackets - before << " failed writes " << reflector_->failedWrites;
            received.insert(received.end(), buffer, buffer + n);
        }
        EXPECT_EQ(received, message);
        EXPECT_EQ(reflector_->udpPackets - before, 6u);
    }
    // Where the kernel took UDP segmentation, it left the cutting to us.
    if (flow_->offloads().udp) {
        EXPECT_GT(flow_->largeReads(), 0u);
    } else {
        // Without UDP segmentation on the device, the kernel cuts the message itself before
        // handing it over.
        EXPECT_EQ(flow_->largeReads(), 0u);
    }
    EXPECT_FALSE(reflector_->badChecksum);
    EXPECT_EQ(flow_->refusedReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunPacketFlowNs,
                         ::testing::Values(TunOffloadMode::all, TunOffloadMode::tcp, TunOffloadMode::off),
                         [](const auto& info) {
                             // These become part of the test names, so they must differ from each
                             // other and hold only characters GoogleTest accepts there.
                             switch (info.param) {
                             case TunOffloadMode::all: return std::string("On");
                             case TunOffloadMode::tcp: return std::string("TcpOnly");
                             default: return std::string("Off");
                             }
                         });

}  // namespace
}  // namespace qm
