#pragma once

// The QUIC carrier of a tunnel attempt: one QUIC connection to the node's
// QUIC port with a control stream (the hello, then the same frames as on
// TLS) and IP packets as unreliable datagrams, cut into fragments.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/quic_channel.hpp"
#include "platform/runtime/timer_service.hpp"
#include "tunnel/transport/quic_packet_codec.hpp"
#include "tunnel/transport/tunnel_channel.hpp"

namespace qm {

// Opening: checks the pinned certificate and the token (exactly 43 URL-safe
// Base64 characters), starts the QUIC handshake (ALPN "quillmere/2", the
// node's pinned trust), and gives the node 3 seconds to finish it and then 8
// more to send its welcome, or fails so the transport can fall back to
// pinned TLS. After the handshake it opens the control stream (failing when
// the node allows none), requires the node's datagram support and sends the
// hello.
//
// Datagrams: probes from the node are answered at once (also before the
// welcome); answers to our probe complete the ping's probe half; fragments
// are reassembled once the welcome arrived. Outgoing datagrams wait in one
// queue with at most 262,144 bytes, and one send is in flight: the datagrams
// queued when it starts (up to 64) go together, packed into as few packets as
// they fit, and the next send starts once the socket took them all; a send
// that does not complete in 10 seconds fails the channel. Data fragments
// point into the packets they carry (no copy until the packet is sealed).
//
// A send call's packets enter the queue whole (all fragments of a packet or
// none), in order, as long as they fit under the cap with room left for one
// probe; the rest of the call waits with the call and goes in as sends
// complete. So a caller that waits for its completions loses no packet at
// the cap, however large its calls (a batch of 1,280-byte packets that fills
// a call's 262,144 bytes needs more than that as fragments). The call
// completes once all its packets are queued and the queue is down to 64 KiB,
// which paces the caller's packet loop. Probes and their answers that find
// no room are dropped.
class QuicDataChannel final : public TunnelChannel, public std::enable_shared_from_this<QuicDataChannel> {
public:
    static constexpr std::string_view alpn = "quillmere/2";
    static constexpr double handshakeDeadline = 3.0;
    static constexpr double welcomeDeadline = 8.0;
    static constexpr double sendStallSeconds = 10.0;
    static constexpr double probeRepeatSeconds = 1.0;

    // The factory of TunnelTransport::Channels.
    static std::shared_ptr<TunnelChannel> make(const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner,
                                               const TunnelAttempt& attempt);

    QuicDataChannel(const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner, TunnelAttempt attempt);
    ~QuicDataChannel() override;

    void open() override;
    void close() override;
    TunnelStreamParser::Phase streamStart() const override { return TunnelStreamParser::Phase::welcome; }
    bool hasStream() const override { return streamOpen_; }
    void sendControl(Bytes frame, Completion completion) override;
    void sendPackets(std::vector<Bytes> packets, Completion completion) override;
    void sendBatch(TunnelPacketBatch batch, Completion completion) override;
    void startProbe() override;
    bool probePending() const override { return pendingProbe_.has_value(); }
    std::string_view name() const override { return "quic-datagram"; }
    std::optional<std::string> remoteAddress() const override {
        return quic_ ? quic_->remoteAddress() : std::nullopt;
    }
    bool followsPathChanges() const override { return true; }
    std::optional<Error> finalError() const override;
    std::int64_t activeParts() const override;
    std::int64_t pendingSendBytes() const override { return pendingSendBytes_; }
    std::int64_t pendingPackets() const override { return static_cast<std::int64_t>(queue_.size()); }

    // Text of the hello (without its frame), for the attempt's token.
    static std::string helloText(const std::string& token, bool catalog);

private:
    static constexpr std::size_t maxSendDatagrams = 64;
    // A send call's completion paces the caller's packet loop: it runs once
    // the queue is down to this many bytes, so the loop reads the device no
    // faster than the socket takes datagrams, instead of overrunning the cap
    // and losing packets while the path has room.
    static constexpr std::int64_t resumeSendBytes = 65536;

    struct Entry {
        std::array<std::uint8_t, QUICPacketCodec::headerSize> head{};
        std::uint8_t headSize = 0;
        std::span<const std::uint8_t> body;
        std::shared_ptr<const void> keep;  // owns the bytes `body` points into
        Completion completion;             // probes; empty for answers and data
        bool data = false;
        // On a packet's last fragment: the packet's length, reported once sent.
        std::int64_t reportLength = 0;
        std::size_t size() const noexcept { return headSize + body.size(); }
    };
    struct InFlight {
        std::vector<Entry> entries;
    };
    // A send call whose packets are not all queued yet: views into the
    // bytes `keep` holds, from `next` on.
    struct Call {
        std::shared_ptr<const void> keep;
        std::vector<std::span<const std::uint8_t>> packets;
        std::size_t next = 0;
        std::size_t total = 0;  // bytes of the call's packets so far
        Completion completion;
    };

    void handshakeDone();
    void handleDatagram(std::span<const std::uint8_t> datagram);
    void incomingStream(std::int64_t id);
    void closed(const Error& error, std::optional<std::uint64_t> applicationCode);
    // false when the datagram was dropped at the cap.
    bool enqueue(Bytes datagram, Completion completion);
    void addCall(Call call);
    // Moves the waiting calls' packets into the queue while they fit; a call
    // whose packets are all in completes (once the queue has room).
    void admitCalls();
    // false: the packet does not fit yet.
    bool admitPacket(Call& call, std::span<const std::uint8_t> packet);
    void pump();
    // Runs the completion of a send call now, or once the queue has room.
    void completeWhenRoom(Completion completion);
    void releaseWaitingSends();
    void armStallCheck();
    void sent(std::uint64_t sendID, const InFlight& flight, std::span<const std::optional<Error>> results);
    void fail(const Error& error);
    void diagnostic(const std::string& line);
    std::shared_ptr<TunnelChannelOwner> owner() const;

    SerialQueue serial_;
    std::weak_ptr<TunnelChannelOwner> owner_;
    TunnelAttempt attempt_;
    std::shared_ptr<QuicChannel> quic_;
    bool closed_ = false;
    bool handshakeReady_ = false;
    bool streamOpen_ = false;
    bool datagramsReady_ = false;
    std::optional<std::uint64_t> applicationCode_;
    std::int64_t incomingStreams_ = 0;
    QUICPacketCodec codec_;
    std::optional<Bytes> pendingProbe_;

    std::deque<Entry> queue_;
    std::int64_t pendingSendBytes_ = 0;
    bool sending_ = false;
    bool stallCheckArmed_ = false;
    bool admitting_ = false;
    double inFlightSince_ = 0;  // uptime when the datagram in flight was handed over
    std::uint64_t sendID_ = 0;
    std::size_t inFlightSize_ = 0;
    // Send calls with packets still to queue, in order.
    std::deque<Call> calls_;
    // Completions of send calls waiting for room in the queue, in order.
    std::vector<Completion> waitingSends_;

    Cancelable handshakeTimer_, welcomeTimer_, stallTimer_, probeTimer_;
};

}  // namespace qm
