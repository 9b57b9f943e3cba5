#pragma once

// The tunnel over one TLS 1.3 stream pinned to the node, turned into the
// tunnel stream by an HTTP/1.1 upgrade request.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/byte_stream.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "tunnel/transport/tunnel_attempt.hpp"
#include "tunnel/transport/tunnel_channel.hpp"

namespace qm {

// The TLS connection goes to the attempt's host and port with the node's
// pinned certificate as the only anchor, or, for a node with a domain
// identity, under the system's trust with the domain certificate's key
// pinned. Once it is ready the upgrade request (with the access token, and
// the reserve ticket on a reserve attempt) opens the stream, which then
// carries the upgrade answer, the welcome, control frames and IP packets in
// frames both ways. The welcome must arrive within 20 seconds of the start.
//
// Packets of one send go as one batch of frames in one stream write; a send
// that has not completed after 10 seconds fails the channel.
class PinnedTlsChannel final : public TunnelChannel, public std::enable_shared_from_this<PinnedTlsChannel> {
public:
    // Makes the TLS stream on the channel's queue; the default is a TlsStream
    // over TCP. Another factory can run the same TLS over another carrier
    // (the reserve bridge's local end) or watch it in tests.
    using StreamFactory = std::function<std::shared_ptr<ByteStream>(const SerialQueue& queue, TlsStreamParameters)>;

    static std::shared_ptr<PinnedTlsChannel> create(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner,
                                                    TunnelAttempt attempt, StreamFactory makeStream = {});
    static TunnelChannelFactory factory(StreamFactory makeStream = {});

    void open() override;
    void close() override;
    TunnelStreamParser::Phase streamStart() const override { return TunnelStreamParser::Phase::answer; }
    bool hasStream() const override { return static_cast<bool>(stream_); }
    void sendControl(Bytes frame, Completion completion) override;
    void sendPackets(std::vector<Bytes> packets, Completion completion) override;
    void sendBatch(TunnelPacketBatch batch, Completion completion) override;
    std::string_view name() const override { return "tls"; }
    std::optional<std::string> remoteAddress() const override {
        return stream_ ? stream_->remoteAddress() : std::nullopt;
    }
    std::optional<Error> finalError() const override;
    std::int64_t activeParts() const override { return stream_ ? 1 : 0; }
    std::int64_t pendingSendBytes() const override { return pendingSendBytes_; }

private:
    struct InFlightSend {
        std::uint64_t id;
        double started;  // uptime
    };

    PinnedTlsChannel(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner, TunnelAttempt attempt,
                     StreamFactory makeStream);

    void handleState(ByteStream::State state, const std::optional<Error>& error);
    std::string upgradeRequest(bool wantsCatalogs) const;
    void receiveLoop();
    // Writes frames of IP packets (`payloadBytes` of them without headers)
    // as one send, under the cap of bytes in flight.
    void sendFrames(Bytes frames, std::int64_t payloadBytes, Completion completion);
    void armSendWatch();
    void watchSend(std::uint64_t id);
    void sendCompleted(std::uint64_t id);
    // Hands a report to the owner unless the channel was closed or the owner
    // is gone.
    template <class Report>
    void report(Report&& deliver);
    void fail(const Error& error);

    SerialQueue queue_;
    std::weak_ptr<TunnelChannelOwner> owner_;
    TunnelAttempt attempt_;
    StreamFactory makeStream_;

    std::shared_ptr<ByteStream> stream_;
    bool closed_ = false;
    // The last server-certificate check refused the node.
    bool trustRejected_ = false;
    Cancelable welcomeDeadline_;
    std::int64_t pendingSendBytes_ = 0;

    // Stall watch of packet sends: one timer for the oldest send in flight.
    std::uint64_t nextSendId_ = 0;
    std::deque<InFlightSend> inFlight_;
    Cancelable sendWatch_;
    std::optional<std::uint64_t> watchedSend_;
};

}  // namespace qm
