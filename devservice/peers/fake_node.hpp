#pragma once

// A fake tunnel node for tests and benchmarks: a TLS server on a loopback
// address that speaks the node's side of the tunnel stream.
//
// What it does for every accepted connection (a "session"):
//   1. TLS handshake with the node's certificate (made at test time: a
//      self-signed certificate with the node's address as IP SAN, unless the
//      test gives its own, for example a leaf under a test CA with a DNS name).
//      It selects ALPN "http/1.1" when offered, requires no SNI and records the
//      SNI it got (none for clients that connect to an address).
//   2. Reads the upgrade request up to its empty line and records it.
//   3. Writes the scripted answer (by default "HTTP/1.1 101 ...") and then the
//      scripted frames (by default one valid welcome) in a single write.
//   4. Reads the client's frames: answers pings with a pong carrying the same
//      nonce and echoes IP packets (frames not starting with "{") back in
//      frames, while the script says so; every frame is recorded in order
//      for the test to take with nextFrame() / waitForFrame().
//
// A test scripts the node in two ways: the FakeNodeScript given at start (or
// replaced with setScript() for later sessions) decides what the node does by
// itself; the FakeNodeSession handle lets the test act during a session:
// write any bytes (frames coalesced in one write, a length split across
// writes, garbage, an oversize length), stop answering pings or echoing,
// stop reading (with a small receive buffer, large client writes stay open),
// close the stream cleanly or reset it. Every wait is bounded and throws
// std::runtime_error on timeout, so a lost event fails the test rather than
// hanging it.
//
// Sessions must not outlive their FakeNode. The node runs on its own thread;
// every method is safe to call from the test thread.
//
//     test::FakeNode node;                                   // 127.0.0.1, port 0
//     transport->connect(std::nullopt, node.address(), node.port(),
//                        node.certificate().der, token, std::nullopt, std::nullopt);
//     auto session = node.nextSession();
//     EXPECT_EQ(session->request(), expectedRequest);
//     session->sendFrame(test::FakeNode::pongText("nonce"));
//     session->close();
//
// With a TUN device (FakeNodeOptions::packetFlow or tunDescriptor) the node
// forwards instead of echoing: the client's IP packets of each read of the
// stream are written into the device together, and batches the device gives
// are sent, framed as read, to the session that last sent a packet (the
// tunnel in use; a probe's short session never becomes it). The node's side
// of the device is configured by its owner.
//
// Later users may add their own peers next to it (QUIC node, reserve relay)
// and reuse the helpers below for texts and frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>

#include "platform/core/bytes.hpp"
#include "platform/netconfig/packet_flow.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::test {

using namespace std::chrono_literals;

// What a session does by itself.
struct FakeNodeScript {
    // Written once the upgrade request has been read; absent: nothing is
    // written and the test answers with write(). Any text: an answer of any
    // status (FakeNode::answer(401)), a header with no end, garbage.
    std::optional<std::string> answer;
    // Written right after the answer, in the same write (each entry is raw
    // bytes, usually a frame made with FakeNode::frame()).
    std::vector<Bytes> afterAnswer;
    // Answer {"type":"ping","nonce":N} with {"type":"pong","nonce":N}.
    bool answerPings = true;
    // Send every IP packet back in its own frame.
    bool echoPackets = true;
    // Echo IPv4 packets as an answer: source and destination addresses (and
    // the UDP or TCP ports) swapped, which keeps every checksum valid, so the
    // echo reaches the sender through the tunnel device.
    bool answerEchoes = false;
    // Keep the frames the client sent for nextFrame(); off for benchmarks.
    bool recordFrames = true;
    // Written, instead of the upgrade's answer, to a request whose line is
    // "GET / ..." (a node probe); the session then closes. Absent: every
    // request gets the answer above.
    std::optional<std::string> siteAnswer;

    // The default: 101 and a valid welcome.
    static FakeNodeScript welcoming();
    // Reads the request and answers nothing: the test drives the session.
    static FakeNodeScript manual();
};

struct FakeNodeOptions {
    // A loopback address (or one of a namespace's own devices).
    std::string address = "127.0.0.1";
    // 0: chosen by the system.
    std::uint16_t port = 0;
    // The certificate the node presents; made at start when absent (self-signed,
    // the address as IP SAN).
    std::optional<TestCertificate> certificate;
    // PEM certificates sent after the node's own (for a leaf under a CA).
    std::string chainPem;
    // Offer TLS 1.2 only (a client requiring TLS 1.3 must refuse).
    bool tls12Only = false;
    // A small receive buffer for accepted connections (bytes; 0: the system's).
    // With pauseReading(), writes of a few megabytes from the client stay
    // unfinished (the client's own send buffer takes the first megabyte or so).
    int receiveBufferSize = 0;
    // An open TUN device (IFF_TUN | IFF_NO_PI, non-blocking) the node takes
    // over and forwards packets through; -1: packets are echoed as scripted.
    int tunDescriptor = -1;
    // The node's device as a packet flow, made on the node's own loop (its
    // handlers then run on the node's thread); takes the place of
    // tunDescriptor. Packets go through it in batches both ways.
    std::function<std::shared_ptr<PacketFlow>(const boost::asio::any_io_executor& executor)> packetFlow;
    FakeNodeScript script = FakeNodeScript::welcoming();
    // Keep every session for nextSession() (tests); a long-running node keeps
    // none and lets each go when it ends.
    bool keepSessions = true;
};

class FakeNodeSession {
public:
    struct Impl;
    explicit FakeNodeSession(std::shared_ptr<Impl> impl);
    ~FakeNodeSession();

    // The upgrade request as received, up to and including its empty line.
    std::string request(std::chrono::milliseconds limit = 10s);
    // The server name the client sent (SNI); absent when it sent none.
    std::optional<std::string> serverName() const;
    // The application protocols the client offered, in its order.
    std::vector<std::string> offeredProtocols() const;

    // Writes bytes as one write and returns once they were handed to the socket.
    void write(const Bytes& bytes);
    void write(std::string_view text);
    void sendFrame(std::string_view payload);
    void sendFrame(const Bytes& payload);
    // Several frames in one write.
    void sendFrames(const std::vector<Bytes>& payloads);

    // The next frame the client sent (pings and packets alike), in order.
    Bytes nextFrame(std::chrono::milliseconds limit = 10s);
    // Takes frames until one satisfies `match` and returns it.
    Bytes waitForFrame(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds limit = 10s);
    // Waits for a ping and returns its nonce.
    std::string waitForPing(std::chrono::milliseconds limit = 10s);
    // Frames taken so far by the node (recorded or not).
    std::uint64_t framesReceived() const;

    void setAnswerPings(bool answer);
    void setEchoPackets(bool echo);
    // Stops reading from the client; resumeReading() goes on.
    void pauseReading();
    void resumeReading();

    // Ends the TLS session (close_notify), then the TCP connection.
    void close();
    // Resets the TCP connection at once.
    void reset();
    // Waits until the client has closed or reset the connection.
    bool waitClientClosed(std::chrono::milliseconds limit = 10s);

private:
    std::shared_ptr<Impl> impl_;
};

class FakeNode {
public:
    explicit FakeNode(FakeNodeOptions options = {});
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    const std::string& address() const;
    std::uint16_t port() const;
    const TestCertificate& certificate() const;

    // The script of sessions accepted from now on.
    void setScript(FakeNodeScript script);
    // Waits for the next session the node accepted (in accept order).
    std::shared_ptr<FakeNodeSession> nextSession(std::chrono::milliseconds limit = 10s);
    // TCP connections accepted so far (the handshake may still be running).
    std::size_t connectionsAccepted() const;

    // Texts and frames.
    // "HTTP/1.1 <status> <reason>\r\n" + upgrade headers for 101 + "\r\n".
    static std::string answer(int status);
    // A valid welcome object; tests change keys to make invalid ones.
    static nlohmann::ordered_json welcome();
    static std::string welcomeText() { return welcome().dump(); }
    // A valid policy revision: a welcome with "type" "policy" and `revision`.
    static nlohmann::ordered_json policy(std::uint64_t revision);
    static std::string pongText(std::string_view nonce);
    static std::string accessErrorText(std::string_view code);
    // A "catalog" control message around the JSON of a signed node catalog.
    static std::string catalogText(std::string_view signedCatalogJson);
    static Bytes frame(std::string_view payload);
    static Bytes frame(const Bytes& payload);
    // A minimal IPv4 packet of `size` bytes (at least 20) whose body repeats `fill`.
    static Bytes ipPacket(std::size_t size, std::uint8_t fill = 0);
    // "HTTP/1.1 200 OK" with an HTML page that carries the node-site marker
    // and `text` in its body, closing the connection: a node's answer to a probe.
    static std::string siteAnswer(std::string_view text);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::test
