#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/error.hpp"
#include "platform/core/url.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "tunnel/transport/pinned_tls_channel.hpp"
#include "tunnel/transport/tunnel_attempt.hpp"
#include "tunnel/transport/tunnel_channel.hpp"
#include "tunnel/transport/tunnel_control.hpp"
#include "tunnel/transport/tunnel_packet_batch.hpp"
#include "tunnel/transport/tunnel_policy_update.hpp"
#include "tunnel/transport/tunnel_stream_parser.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {

class Clock;
class Runtime;

// One connection attempt to one node: opens the data channel, hands the
// node's welcome, policy updates, catalogs and IP packets to its owner, sends
// the owner's packets and control answers, watches the channel's health and
// reports the end of the attempt exactly once, through onFailure.
//
// The data channel is a TunnelChannel (tunnel_channel.hpp) made for the
// attempt: today the pinned TLS stream (PinnedTlsChannel). Whatever the
// channel, its stream carries length-prefixed frames: the welcome, control
// messages and, unless the channel carries them its own way, packets. The
// transport reads the frames, answers pings, watches liveness, and decides
// what a channel's failure means: the fallback channel of the attempt before
// the welcome, else the end.
//
// Threading: everything runs on the transport's own serial queue, labelled
// "com.tarnel.ostavpn.transport". Every public operation submits itself to
// that queue and returns at once (also when called on it); callbacks and
// completions run on that queue, so the owner hops to its own queue inside
// them and never blocks there. Timers run on the runtime's timer service, so
// tests drive them in virtual time. The queue runs on the runtime's loop of
// busy streams (Runtime::streamIo), so the channel's reads and writes and
// their completions stay on one thread.
//
// Use: create, set the callbacks, call one connect operation, use the
// operations, call stop() when abandoning the attempt, drop it. A transport
// serves one attempt; make a new one for the next.
class TunnelTransport final : public std::enable_shared_from_this<TunnelTransport>, private TunnelChannelOwner {
public:
    using Control = TunnelTransportControl;
    using Message = TunnelTransportMessage;
    using Completion = std::function<void(const std::optional<Error>& error)>;
    // IP packets handed over together, each a view of bytes the transport owns.
    using PacketViews = std::span<const std::span<const std::uint8_t>>;

    static constexpr std::string_view queueLabel = "com.tarnel.ostavpn.transport";

    // Makes the TLS connection of an attempt on the transport's queue; the
    // default is a TlsStream over TCP. Another factory can watch it in tests.
    using TlsStreamFactory = PinnedTlsChannel::StreamFactory;
    // The channels an attempt can take. `pinnedTls` carries direct attempts
    // and the fallback of a QUIC attempt; `quic` is tried first for a node
    // with a QUIC port; `reserve` carries connectThroughReserve. An empty
    // `quic` sends every attempt over pinned TLS; an empty `reserve` ends
    // reserve attempts with "Резервный вход пока недоступен".
    struct Channels {
        TunnelChannelFactory pinnedTls;
        TunnelChannelFactory quic;
        TunnelChannelFactory reserve;
    };
    // The channels of this build, the TLS ones made with `makeTlsStream`.
    static Channels defaultChannels(TlsStreamFactory makeTlsStream = {});
    // Makes the nonce of each ping; the default is randomUUIDString. It throws
    // an Error when no random bytes can be had, which ends the attempt.
    using NonceSource = std::function<std::string()>;

    // Domain identities and reserve entries are checked against `anchors`.
    static std::shared_ptr<TunnelTransport> create(Runtime& runtime, TlsStreamFactory makeTlsStream = {},
                                                   NonceSource makeNonce = {},
                                                   TrustAnchors anchors = TrustAnchors::machine());
    // A transport whose attempts take `channels` (missing TLS ones are the
    // default ones).
    static std::shared_ptr<TunnelTransport> withChannels(Runtime& runtime, Channels channels,
                                                         NonceSource makeNonce = {},
                                                         TrustAnchors anchors = TrustAnchors::machine());
    ~TunnelTransport();
    TunnelTransport(const TunnelTransport&) = delete;
    TunnelTransport& operator=(const TunnelTransport&) = delete;

    const SerialQueue& queue() const noexcept { return queue_; }

    // Callbacks: set them after creating the transport and before connecting.
    // A line for the owner's log (never carries the token or ticket).
    std::function<void(const std::string& line)> onDiagnostic;
    // The numeric address the attempt's connection reached (the node's, or
    // the reserve entry's on a reserve attempt), right before the welcome,
    // when the channel knows it: what must stay outside the tunnel.
    std::function<void(const std::string& address)> onRemoteAddress;
    // The node's welcome, validated; once per attempt.
    std::function<void(const TunnelWelcome& welcome)> onWelcome;
    // Every policy revision the node sends after the welcome, validated.
    std::function<void(const TunnelPolicyUpdate& update)> onPolicy;
    // One IP packet from the node.
    std::function<void(Bytes packet)> onPacket;
    // The IP packets of one delivery from the node, in order; when set it
    // takes the place of onPacket, so a busy stream costs one call and no
    // copy per packet. The list and the packets' bytes are valid only during
    // the call. Packets always come before any callback for what follows
    // them on the stream.
    std::function<void(PacketViews packets)> onPackets;
    // IP-packet bytes (no frame headers) of a send that completed.
    std::function<void(std::int64_t bytes)> onSentBytes;
    // The end of the attempt with its reason: an OstaError or a network error.
    std::function<void(const Error& error)> onFailure;
    // A signed node catalog the node sent, as JSON. Setting it asks the node
    // for catalogs.
    std::function<void(Bytes catalogJson)> onCatalog;

    // Starts the attempt. With a QUIC port the QUIC channel comes first and the
    // pinned-TLS attempt is its fallback. `certificate` is the node's pinned
    // DER certificate; `serverName` with `tlsCertificate` is the node's
    // domain identity (checked with the system's trust and a key pin, the
    // name sent as SNI and Host).
    void connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port, Bytes certificate,
                 std::string token, std::optional<std::string> serverName, std::optional<Bytes> tlsCertificate);
    // Starts the attempt through the reserve entry at `url` (wss) with `ticket`;
    // `host` is the node's address, which the pinned certificate must name.
    void connectThroughReserve(Url url, std::string ticket, std::string host, Bytes certificate, std::string token);

    // "active_transports", "pending_send_bytes", "pending_packets",
    // "ping_pending", "last_rx_ms" and, after a pong, "last_pong_ms".
    void metrics(std::function<void(std::map<std::string, std::int64_t>)> completion);
    // "stopped", "quic-datagram" or "tls".
    void transportName(std::function<void(std::string)> completion);
    // Ends the attempt without any callback; a ping in flight is dropped.
    // Repeated calls do nothing.
    void stop();
    // A control ping: no error when the node answered; else the error that
    // ended the transport. Pings in flight are shared.
    void ping(Completion completion);
    // After a network change: true when a QUIC channel still answers a ping;
    // false at once on a TLS transport, before the welcome and when stopped.
    void confirmPathAfterNetworkChange(std::function<void(bool)> completion);
    // Tells the node a policy revision was applied.
    void acknowledgePolicy(std::uint64_t revision, Completion completion);
    // Sends IP packets (each at most 1,280 bytes; longer ones are skipped).
    // The completion is called exactly once; it paces the caller's packet
    // loop. Past the in-flight cap the batch is dropped and success reported.
    void send(std::vector<Bytes> packets, Completion completion);
    // The same for packets gathered in one buffer: on a TLS channel the
    // frames go out as they are, with no copy per packet.
    void sendBatch(TunnelPacketBatch packets, Completion completion);

    // Limits of the send path.
    static constexpr std::size_t maxPacketSize = TunnelChannel::maxPacketSize;
    static constexpr std::size_t maxSendBytes = TunnelChannel::maxSendBytes;

private:
    struct PendingPing {
        std::string nonce;
        std::vector<Completion> completions;
    };

    TunnelTransport(Runtime& runtime, Channels channels, NonceSource makeNonce, TrustAnchors anchors);

    // TunnelChannelOwner: what the current channel reports.
    void channelReceived(std::span<const std::uint8_t> bytes) override;
    void channelStreamEnded() override;
    void channelPacket(Bytes packet) override;
    void channelHeard() override;
    void channelSent(std::int64_t packetBytes) override;
    void channelProbeAnswered() override;
    void channelDiagnostic(const std::string& line) override;
    void channelFailed(const Error& error) override;
    bool channelWelcomed() const override;
    bool wantsCatalogs() const override;

    // The attempt and its channels.
    void startConnect(TunnelAttempt attempt);
    void openChannel(const TunnelChannelFactory& factory);
    void parseStream(Date received);
    void deliverInbound();

    // Ending.
    void fail(const Error& error);
    void finish(const Error& error);
    void stopNow();
    // The liveness timer and the channel.
    void releaseChannel();

    // Ping, liveness and sending.
    void startPing(Completion completion);
    void completePingIfConfirmed();
    void startLiveness();
    void livenessTick();
    // Hands packets (a list or a batch) to the current channel.
    // Hands the packets to the queue, then to the channel (send, sendBatch).
    template <class Packets>
    void postSend(Packets packets, Completion completion);
    template <class Packets>
    void sendNow(Packets packets, Completion completion);
    Completion forChannel(const TunnelChannel* channel, Completion completion);

    void diagnostic(const std::string& line) const;
    Date now() const;

    SerialQueue queue_;
    std::shared_ptr<const Clock> clock_;
    Channels channels_;
    NonceSource makeNonce_;
    const TrustAnchors anchors_;

    // Every field below is touched only on queue_.
    std::optional<TunnelAttempt> attempt_;
    std::shared_ptr<TunnelChannel> channel_;
    // The channel kept ready while the first channel of the attempt runs:
    // it takes over when that one fails before the welcome.
    TunnelChannelFactory fallback_;
    // Bytes in flight on the last channel when it was closed, still
    // reported by the metrics.
    std::int64_t closedPendingSendBytes_ = 0;
    TunnelStreamParser parser_;
    bool stopped_ = false;
    bool controlConfirmed_ = false;
    std::optional<PendingPing> pendingPing_;
    Cancelable timer_;
    Date lastReceive_;
    std::optional<Date> lastDiagnosticPong_;
    std::string receivedLine_;
    // The packets of the delivery being parsed, for onPackets; kept so its
    // room is reused.
    std::vector<std::span<const std::uint8_t>> inbound_;
};

}  // namespace qm
