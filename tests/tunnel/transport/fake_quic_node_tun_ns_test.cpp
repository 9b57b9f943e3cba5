// The fake QUIC node with its device as a packet flow that has the kernel's
// offloads (as the throughput harness runs it), in a network namespace of its
// own (as root): a client's packets come out of the node's device into the
// kernel, and what the kernel routes into the device reaches the client.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "devservice/peers/fake_quic_node.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "devservice/peers/test_tun_device.hpp"
#include "platform/netconfig/tun_packet_flow.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/packet_builder.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace qm::test {
namespace {

constexpr const char* nodeAddress = "198.51.100.10";
constexpr const char* nodeDevice = "198.19.0.2";
constexpr const char* clientDevice = "198.19.0.1";
const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

TEST(FakeQuicNodeTunMode, PacketsCrossADeviceWithOffloadsBothWays) {
    QM_REQUIRE_NETWORK_NAMESPACE();
    addLoopbackAddress(nodeAddress, 32);
    const auto device = openTunDevice("qmnode%d", nodeDevice, 30, 1280, TunOffloadMode::all);
    FakeQuicNodeOptions options;
    options.address = nodeAddress;
    options.script.record = false;
    options.packetFlow = [device](const boost::asio::any_io_executor& executor) -> std::shared_ptr<PacketFlow> {
        return TunPacketFlow::adopt(executor, device.descriptorWithOffloads());
    };
    FakeQuicNode node(options);

    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(7000);
    inet_pton(AF_INET, nodeDevice, &bound.sin_addr);
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);

    Runtime runtime(2);
    auto transport = TunnelTransport::create(runtime);
    std::mutex mutex;
    std::vector<Bytes> packets;
    bool welcomed = false;
    transport->onDiagnostic = [](const std::string&) {};
    transport->onWelcome = [&](const TunnelWelcome&) {
        std::lock_guard lock(mutex);
        welcomed = true;
    };
    transport->onPolicy = [](const TunnelPolicyUpdate&) {};
    transport->onSentBytes = [](std::int64_t) {};
    transport->onFailure = [](const Error& error) { ADD_FAILURE() << error.text(); };
    transport->onPacket = [&](Bytes packet) {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(packet));
    };
    transport->connect(node.port(), node.address(), node.port(), node.certificate().der, token, std::nullopt,
                       std::nullopt);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return welcomed;
    }));

    // Up: a packet of two fragments, put together by the node and written
    // into its device.
    const std::string up(1200, 'u');
    transport->send({PacketBuilder::ipv4(clientDevice, nodeDevice).udp(5000, 7000).payload(toBytes(up)).build()},
                    [](const std::optional<Error>& error) { EXPECT_FALSE(error); });
    char received[1500] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(socket, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
              static_cast<ssize_t>(up.size()));
    EXPECT_EQ(std::string(received, up.size()), up);

    // Down: read from the device in a batch and sent to the client.
    for (const std::string& text : {std::string("down"), std::string(1100, 'd')}) {
        ASSERT_EQ(::sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength),
                  static_cast<ssize_t>(text.size()));
        // The device may also send IPv6 router solicitations of its own.
        Bytes packet;
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            std::erase_if(packets, [](const Bytes& p) { return p[0] >> 4 == 6; });
            if (packets.empty()) return false;
            packet = packets.front();
            packets.erase(packets.begin());
            return true;
        }));
        ASSERT_EQ(packet.size(), 20u + 8u + text.size());
        EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), text);
    }
    transport->stop();
    ::close(socket);
}

}  // namespace
}  // namespace qm::test
