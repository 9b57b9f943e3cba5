#pragma once

// A QUIC client connection on ngtcp2 with GnuTLS, over one UDP socket: the
// handshake (with our server-certificate check), one client-opened
// bidirectional stream, and unreliable datagrams (the DATAGRAM extension).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

// Threading: a channel belongs to one serial queue. Every operation is called
// on it and every handler and completion runs on it; the UDP socket and the
// protocol's timers run on the queue's strand. The last reference may be
// dropped on any thread: the connection is then closed and freed on the queue. Handlers are never called from
// inside another operation of the channel (they are posted), so a handler may
// call any operation, close() included.
//
// Outcomes: onClosed is called once, when the connection ends by itself (a
// failed handshake, the peer's close, the idle time-out, a socket error); it
// is never called after close(). Every send completion is called exactly once:
// with no error once its bytes were packed into packets and handed to the
// socket (not when the peer acknowledged them), or with a cancellation error
// when the channel ended first.
class QuicChannel : public std::enable_shared_from_this<QuicChannel> {
public:
    struct Parameters {
        std::string host;  // an address, or a name to resolve
        std::uint16_t port = 0;
        std::string alpn;
        // Sent as SNI when it is a DNS name (never for an address).
        std::string serverName;
        TrustPolicy trust = TrustPolicy::refusing("", "no trust policy");
        double idleTimeoutSeconds = 45;
        std::uint64_t initialMaxData = 131072;
        std::uint64_t initialMaxStreamDataBidi = 65536;  // local and remote
        std::uint64_t initialMaxStreamsBidi = 1;
        std::uint64_t maxDatagramFrameSize = 1200;
        std::size_t maxUdpPayloadSize = 1200;
        // Received datagrams longer than this are dropped.
        std::size_t maxReceivedDatagram = 1000;
    };
    using SendCompletion = std::function<void(const std::optional<Error>& error)>;
    // A datagram in up to two pieces (a header and a body, sent back to
    // back), so a caller can send bytes it holds elsewhere without copying.
    struct DatagramPieces {
        std::span<const std::uint8_t> head;
        std::span<const std::uint8_t> body;
        std::size_t size() const noexcept { return head.size() + body.size(); }
    };
    // One result per datagram of a batch, in order.
    using BatchCompletion = std::function<void(std::span<const std::optional<Error>> results)>;

    static std::shared_ptr<QuicChannel> create(const SerialQueue& queue);
    ~QuicChannel();
    QuicChannel(const QuicChannel&) = delete;
    QuicChannel& operator=(const QuicChannel&) = delete;

    // Set before start().
    std::function<void()> onHandshakeDone;
    // Bytes of the control stream; `fin` when the peer ended it.
    std::function<void(std::span<const std::uint8_t> bytes, bool fin)> onStreamData;
    std::function<void(std::span<const std::uint8_t> datagram)> onDatagram;
    // A stream the peer opened; the channel shuts it after this call.
    std::function<void(std::int64_t streamID)> onIncomingStream;
    // The end, with the peer's application close code when it sent one.
    std::function<void(const Error& error, std::optional<std::uint64_t> applicationCode)> onClosed;

    void start(Parameters parameters);
    // After the handshake: opens the control stream; false when the peer
    // allows no bidirectional stream.
    bool openControlStream();
    // After the handshake: whether the peer accepts datagrams.
    bool datagramsAvailable() const;
    // On the control stream, in order.
    void streamSend(Bytes bytes, SendCompletion completion);
    // One datagram; at most one send (datagram or batch) should wait at a
    // time (the caller paces).
    void datagramSend(Bytes datagram, SendCompletion completion);
    // Several datagrams, packed into as few packets as they fit and handed to
    // the socket together. Their bytes must stay valid until the completion,
    // which runs once, after the last of them was handed to the socket (or
    // refused, or cancelled), with each datagram's result in order.
    void datagramSendBatch(std::vector<DatagramPieces> datagrams, BatchCompletion completion);
    // Ends the connection (telling the peer when the handshake is done) and
    // calls nothing more except the pending completions, with cancellation.
    // Called off the queue (an owner's destructor), it is carried out on the
    // queue; handlers already under way there may still run.
    void close();

    // The result of the server-certificate check, once it ran.
    std::optional<TrustDecision> trustDecision() const;
    // A line for the diagnostics: endpoints, protocol and state.
    std::string describe() const;
    // The numeric address of the peer the UDP socket is connected to; none
    // before that and once closed.
    std::optional<std::string> remoteAddress() const;

    struct Impl;

private:
    explicit QuicChannel(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm
