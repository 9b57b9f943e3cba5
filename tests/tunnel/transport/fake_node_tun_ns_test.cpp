// The fake node's TUN mode in a network namespace of its own (as root): the
// client's packets come out of the node's device into the kernel, and what
// the kernel routes into the device reaches the client that carries the
// tunnel, not a later session that sent nothing (a node probe).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "tests/support/packet_builder.hpp"
#include "devservice/peers/test_tun_device.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* nodeAddress = "198.51.100.10";
constexpr const char* nodeDevice = "198.19.0.2";
constexpr const char* clientDevice = "198.19.0.1";

// The client's end of one session: TLS to the node, the upgrade request,
// then frames both ways.
class TunnelClient {
public:
    explicit TunnelClient(const FakeNode& node) : context_(ssl::context::tls_client), stream_(io_, context_) {
        stream_.lowest_layer().connect(tcp::endpoint(asio::ip::make_address(node.address()), node.port()));
        // A frame that never comes fails the test instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(stream_.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        stream_.handshake(ssl::stream_base::client);
        asio::write(stream_, asio::buffer(std::string_view("POST /v1/tunnel HTTP/1.1\r\nHost: node\r\n\r\n")));
        static constexpr std::string_view end = "\r\n\r\n";
        auto found = leftover_.end();
        while ((found = std::search(leftover_.begin(), leftover_.end(), end.begin(), end.end())) == leftover_.end()) {
            fill(leftover_.size() + 1);
        }
        leftover_.erase(leftover_.begin(), found + static_cast<long>(end.size()));
        // The welcome follows the answer.
        const Bytes welcome = nextFrame();
        EXPECT_EQ(welcome.front(), '{');
    }

    void sendFrame(const Bytes& payload) { asio::write(stream_, asio::buffer(TunnelFrame::make(payload))); }

    Bytes nextFrame() {
        fill(TunnelFrame::headerSize);
        const std::size_t length = TunnelFrame::readLength(leftover_.data());
        fill(TunnelFrame::headerSize + length);
        Bytes payload(leftover_.begin() + TunnelFrame::headerSize,
                      leftover_.begin() + static_cast<long>(TunnelFrame::headerSize + length));
        leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<long>(TunnelFrame::headerSize + length));
        return payload;
    }

private:
    void fill(std::size_t size) {
        while (leftover_.size() < size) {
            std::uint8_t chunk[4096];
            const auto n = stream_.read_some(asio::buffer(chunk));
            leftover_.insert(leftover_.end(), chunk, chunk + n);
        }
    }

    asio::io_context io_;
    ssl::context context_;
    ssl::stream<tcp::socket> stream_;
    Bytes leftover_;
};

// A UDP socket on the node's device address.
int boundSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, nodeDevice, &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind failed";
    return fd;
}

TEST(FakeNodeTunMode, PacketsCrossTheDeviceBothWaysForTheSessionThatCarriesThem) {
    QM_REQUIRE_NETWORK_NAMESPACE();
    addLoopbackAddress(nodeAddress, 32);
    const auto device = openTunDevice("qmnode%d", nodeDevice, 30, 1280);
    FakeNodeOptions options;
    options.address = nodeAddress;
    options.tunDescriptor = device.descriptor;
    FakeNode node(options);
    const int socket = boundSocket(7000);

    TunnelClient carrier(node);
    carrier.sendFrame(PacketBuilder::ipv4(clientDevice, nodeDevice).udp(5000, 7000).payload(toBytes("up")).build());
    char received[16] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(socket, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 2);
    EXPECT_EQ(std::string(received, 2), "up");
    EXPECT_EQ(ntohs(from.sin_port), 5000);

    // A second session that sends no packet (as a probe would) takes nothing.
    TunnelClient probe(node);
    for (const std::string text : {"down-1", "down-2"}) {
        ASSERT_EQ(::sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength),
                  static_cast<ssize_t>(text.size()));
        // The device may also send IPv6 router solicitations of its own.
        Bytes packet = carrier.nextFrame();
        while (packet[0] >> 4 == 6) packet = carrier.nextFrame();
        ASSERT_EQ(packet.size(), 20u + 8u + text.size());
        EXPECT_EQ(packet[0] >> 4, 4);
        EXPECT_EQ(packet[9], 17);
        EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), text);
    }
    ::close(socket);
}

}  // namespace
}  // namespace qm::test
