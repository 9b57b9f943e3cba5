#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/byte_stream.hpp"
#include "platform/net/local_socket_pair.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

// How to reach and check one TLS server.
struct TlsStreamParameters {
    // The address to connect to (numeric, or a name the system resolves).
    std::string host;
    std::uint16_t port = 0;
    // The name sent as SNI. Never sent when it is an IP address literal.
    std::optional<std::string> serverName;
    // ALPN, in order of preference; empty: none offered.
    std::vector<std::string> applicationProtocols;
    // The server-certificate check run during the handshake. The default pins
    // nothing, so it refuses every server.
    TrustPolicy trust = TrustPolicy::pinnedAnchor({}, {});
    // Watch the network path while ready (a path monitor of its own): when the
    // connection's local address or its route to the peer goes, the
    // viability handler hears false.
    bool watchPath = true;
    // An already connected stream socket to run the TLS over instead of
    // connecting to host:port (the reserve bridge's end of a local socket
    // pair); `host` then only names the server. The stream owns it once
    // started.
    std::shared_ptr<OwnedSocket> carrier;
};

// A TLS 1.3 client connection over TCP (Asio and OpenSSL), owned by one
// serial queue: the socket, the handshake (with the certificate check of
// `trust`), reads, writes and every handler run on that queue.
//
// States: setup → preparing (connect, handshake) → ready, or waiting (no
// route to the peer) / failed (with the error) / cancelled. Sends issued
// while an earlier one is being written are written together. Errors are of
// the domain "com.quillmere.net": -1004 when the peer refuses the
// connection, -1009 when there is no route to it, -1001 when it times out,
// -1005 when the connection is lost, -1200 when the TLS handshake or a
// record fails, -1202 when the server's certificate is refused, -999 after
// cancel().
class TlsStream final : public ByteStream, public std::enable_shared_from_this<TlsStream> {
public:
    static std::shared_ptr<TlsStream> create(SerialQueue queue, TlsStreamParameters parameters);
    ~TlsStream() override;

    void setStateHandler(StateHandler handler) override;
    void setViabilityHandler(ViabilityHandler handler) override;
    void start() override;
    void send(Bytes bytes, SendCompletion completion) override;
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
    void cancel() override;

    State state() const noexcept;
    std::optional<TrustDecision> trustDecision() const override;
    std::optional<std::string> remoteAddress() const override;
    // The protocol ALPN agreed on; empty when none.
    std::string negotiatedProtocol() const;
    // Tells the stream that its network path is gone, as the path check would
    // (for callers that learn of it another way, and tests); the viability
    // handler hears of it on the stream's queue.
    void pathLost();

    struct Impl;

private:
    explicit TlsStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
