#pragma once

// A fake tunnel node over QUIC for tests and benchmarks: an ngtcp2 server with
// GnuTLS on a loopback UDP port, speaking the node's side of the QUIC data
// channel. Give it the port of a FakeNode (TCP) and the two share one port
// number, so an attempt that falls back from QUIC to pinned TLS runs end to
// end.
//
// What it does for every client connection (a "session"), as its script says:
//   1. The handshake with the node's certificate (made at test time unless
//      given), ALPN "quillmere/2"; datagrams allowed unless refused.
//   2. After the handshake: opens the scripted number of its own streams
//      (writing a byte on each) and, when scripted, sends a probe datagram
//      and holds the welcome back until the client answered it.
//   3. Reads the client's hello (the first frame on the client's stream) and
//      records it; then sends the welcome and the scripted frames (policy,
//      catalog), or closes with the scripted application code instead.
//   4. From then on: answers pings with pongs, records every later frame;
//      answers probe datagrams (type 2 back as type 3) and records answers
//      to its own probes; reassembles fragments with the tunnel's codec,
//      records each packet and echoes it back as fragments, in order,
//      reversed or each sent twice.
// Every wait is bounded and throws std::runtime_error on timeout. The node runs
// on its own thread; every method is safe to call from the test thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "platform/netconfig/packet_flow.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::test {

using namespace std::chrono_literals;

struct FakeQuicNodeScript {
    enum class Echo { inOrder, reversed, duplicated };

    // Reads nothing and answers nothing over UDP (set later with setScript,
    // also for the sessions already running).
    bool silent = false;
    // Sends the welcome after the hello.
    bool sendWelcome = true;
    // Frames sent right after the welcome, in the same write.
    std::vector<std::string> afterWelcome;
    // Closes with this application code once the hello arrived (no welcome).
    std::optional<std::uint64_t> closeAfterHello;
    // Streams the node opens after the handshake.
    int extraStreams = 0;
    // Announces no DATAGRAM support.
    bool refuseDatagrams = false;
    // Lets the client open no stream.
    bool refuseStreams = false;
    // Sends a probe after the handshake and the welcome only once the client
    // answered it.
    bool probeBeforeWelcome = false;
    bool answerPings = true;
    bool answerProbes = true;
    bool echoPackets = true;
    Echo echo = Echo::inOrder;
    // Keep frames and packets for the test; off for benchmarks.
    bool record = true;
    // The welcome's text; absent: FakeNode::welcomeText().
    std::optional<std::string> welcome;
};

struct FakeQuicNodeOptions {
    std::string address = "127.0.0.1";
    // 0: chosen by the system; else this port (a FakeNode's, to share it).
    std::uint16_t port = 0;
    std::optional<TestCertificate> certificate;
    // An open TUN device (IFF_TUN | IFF_NO_PI, non-blocking) the node takes
    // over: the client's packets are written into it instead of echoed, and
    // its packets go to the session that last sent one.
    int tunDescriptor = -1;
    // The same device as a packet flow, made on the node's own loop; takes
    // the place of tunDescriptor. Packets go through it in batches both ways
    // (with the kernel's offloads where the flow has them).
    std::function<std::shared_ptr<PacketFlow>(const boost::asio::any_io_executor& executor)> packetFlow;
    FakeQuicNodeScript script;
};

class FakeQuicSession {
public:
    struct Impl;
    explicit FakeQuicSession(std::shared_ptr<Impl> impl);
    ~FakeQuicSession();

    // The hello, parsed.
    nlohmann::json hello(std::chrono::milliseconds limit = 10s);
    // The server name the client sent (SNI); empty when none.
    std::string serverName() const;
    // Frames after the hello, in order (pings too).
    Bytes nextFrame(std::chrono::milliseconds limit = 10s);
    std::string waitForPing(std::chrono::milliseconds limit = 10s);
    // IP packets the node reassembled, in order.
    Bytes nextPacket(std::chrono::milliseconds limit = 10s);
    // Answers to the node's probes, as received.
    Bytes nextProbeAnswer(std::chrono::milliseconds limit = 10s);
    std::uint64_t packetsReceived() const;
    std::uint64_t datagramsReceived() const;
    // Streams of the client the node saw.

    void sendFrame(std::string_view payload);
    void sendDatagram(const Bytes& datagram);
    // A probe with this 8-byte nonce.
    void sendProbe(const Bytes& nonce);
    void setAnswerPings(bool answer);
    void setAnswerProbes(bool answer);
    void setEchoPackets(bool echo);
    // Closes the connection with an application error code.
    void closeWithCode(std::uint64_t code);
    // Waits until the client closed the connection.
    bool waitClientClosed(std::chrono::milliseconds limit = 10s);

private:
    std::shared_ptr<Impl> impl_;
};

class FakeQuicNode {
public:
    explicit FakeQuicNode(FakeQuicNodeOptions options = {});
    ~FakeQuicNode();
    FakeQuicNode(const FakeQuicNode&) = delete;
    FakeQuicNode& operator=(const FakeQuicNode&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;
    const TestCertificate& certificate() const;

    void setScript(FakeQuicNodeScript script);
    // The next session whose handshake began (in order).
    std::shared_ptr<FakeQuicSession> nextSession(std::chrono::milliseconds limit = 10s);
    // UDP datagrams that reached the node (also while silent).
    std::uint64_t datagramsSeen() const;

    // A probe datagram: 2, the nonce, zeros up to 1,000 bytes.
    static Bytes probe(const Bytes& nonce);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::test
