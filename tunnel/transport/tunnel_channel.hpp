#pragma once

// The carrier under a TunnelTransport: one interface for the channel and one
// for the transport that owns it, so each carrier (pinned TLS, QUIC, the
// reserve bridge) is a class of its own and the transport never asks which.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "tunnel/transport/tunnel_attempt.hpp"
#include "tunnel/transport/tunnel_packet_batch.hpp"
#include "tunnel/transport/tunnel_stream_parser.hpp"

namespace qm {

// The contract between a transport and its channel.
//
// Threading: a channel lives on its transport's serial queue. Every call in
// either direction is made on that queue; the channel starts its carrier's
// handlers and timers there too (timers through the queue, so virtual time
// drives them in tests). Nothing is locked.
//
// Lifetime: the transport holds the channel (shared) and the channel holds
// its owner weakly: every handler of the channel locks the owner and does
// nothing once the owner is gone. The transport ends a channel with close()
// before it drops it (also when it falls back to another channel); after
// close() the channel reports nothing at all, so the transport needs no
// check of which channel spoke. Any report may end the channel before the
// report returns (the transport may fail and close it): after each report a
// channel checks whether it was closed before it goes on. The transport
// keeps its own reference across every call into the channel.
//
// What a channel reports, through TunnelChannelOwner:
// - the bytes of the node's stream, in order, as they arrive (channelReceived);
//   the stream carries the frames of the tunnel (and, when streamStart() says
//   so, the upgrade answer before them); then channelStreamEnded() when the
//   node ended the stream, or channelFailed();
// - IP packets that come outside the stream (channelPacket), and anything
//   else heard from the node (channelHeard), so the liveness check sees it;
// - IP-packet bytes of each send that completed without error (channelSent);
// - the answer to a ping's probe, on a channel whose pings carry one
//   (channelProbeAnswered);
// - progress lines for the log (channelDiagnostic), never with a secret;
// - every failure, once it cannot go on: channelFailed with the reason. The
//   transport decides what follows (another channel or the end) and closes
//   this one. A channel reports no success of its own: the node's welcome,
//   read by the transport from the stream, is the success of the attempt.
//
// Completions: every completion handed to a channel runs exactly once, on
// the queue, also when the channel is closed first (then with an error).
class TunnelChannelOwner {
public:
    virtual void channelReceived(std::span<const std::uint8_t> bytes) = 0;
    virtual void channelStreamEnded() = 0;
    virtual void channelPacket(Bytes packet) = 0;
    virtual void channelHeard() = 0;
    virtual void channelSent(std::int64_t packetBytes) = 0;
    virtual void channelProbeAnswered() = 0;
    virtual void channelDiagnostic(const std::string& line) = 0;
    virtual void channelFailed(const Error& error) = 0;

    // The node's welcome has been accepted (deadlines that wait for it, data
    // that is dropped before it).
    virtual bool channelWelcomed() const = 0;
    // The owner takes catalogs, so the node is asked for them.
    virtual bool wantsCatalogs() const = 0;

protected:
    ~TunnelChannelOwner() = default;
};

class TunnelChannel {
public:
    using Completion = std::function<void(const std::optional<Error>& error)>;

    // Limits of sending packets, on every channel: longer packets are never
    // sent, and at most this many bytes are in flight.
    static constexpr std::size_t maxPacketSize = 1280;
    static constexpr std::size_t maxSendBytes = 262144;

    virtual ~TunnelChannel() = default;

    // Starts the carrier: checks what it needs of the attempt, connects,
    // opens the stream and sends what opens the tunnel on it (the upgrade
    // request, the hello). It may report a failure before it returns.
    virtual void open() = 0;
    // Ends the carrier at once: timers, flows and the stream go; sends still
    // pending complete with an error. Reports nothing, now or later. Repeated
    // calls do nothing.
    virtual void close() = 0;

    // Where the stream's first bytes begin: with the upgrade answer, or with
    // the welcome frame.
    virtual TunnelStreamParser::Phase streamStart() const = 0;
    // A stream exists for control frames (pings, acknowledgements).
    virtual bool hasStream() const = 0;
    // Sends one whole control frame on the stream; the completion gets the
    // send's error or none.
    virtual void sendControl(Bytes frame, Completion completion) = 0;
    // Sends IP packets the channel's own way, under its own cap of bytes in
    // flight (each packet at most maxPacketSize; longer ones are skipped). Reports channelSent for the packets' bytes of each send
    // that completes, then runs the completion, which paces the caller's
    // packet loop: past the cap the packets are dropped and success reported.
    virtual void sendPackets(std::vector<Bytes> packets, Completion completion) = 0;
    // The same for packets gathered in one buffer; a channel that writes the
    // frames as they are overrides it, the others take the packets one by one.
    virtual void sendBatch(TunnelPacketBatch batch, Completion completion) {
        sendPackets(batch.toPackets(), std::move(completion));
    }

    // A ping starts: a channel whose packets take another path than the
    // stream sends a probe on it, and the ping waits for its answer too
    // (probePending). The probe may fail the channel.
    virtual void startProbe() {}
    virtual bool probePending() const { return false; }

    // The name of the transport while this channel carries it ("tls",
    // "quic-datagram").
    virtual std::string_view name() const = 0;
    // The numeric address of the network peer the carrier is connected to
    // (the node, or the reserve entry), once it is; none when not known.
    virtual std::optional<std::string> remoteAddress() const { return std::nullopt; }
    // The channel can move to a new network path by itself, so after a
    // network change a ping confirms it (and failure lines say quic=true).
    virtual bool followsPathChanges() const { return false; }
    // An error that ends the attempt whatever failure was reported (the
    // node's certificate was refused, the node refused the access); none when
    // the failure may take its course.
    virtual std::optional<Error> finalError() const { return std::nullopt; }

    // For the transport's metrics: the carrier's parts that exist (streams,
    // flows, bridge), bytes handed to the carrier and not yet sent, and
    // packets waiting in the channel's own queue.
    virtual std::int64_t activeParts() const = 0;
    virtual std::int64_t pendingSendBytes() const = 0;
    virtual std::int64_t pendingPackets() const { return 0; }
};

// Makes the channel of one attempt (or of its fallback) on the transport's
// queue, reporting to `owner`; it is opened by the transport.
using TunnelChannelFactory = std::function<std::shared_ptr<TunnelChannel>(
    const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner, const TunnelAttempt& attempt)>;

}  // namespace qm
