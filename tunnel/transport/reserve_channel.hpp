#pragma once

// The reserve path as a channel: the pinned TLS channel, run over the reserve
// bridge's local end instead of a TCP connection to the node. The bridge
// carries the TLS bytes through a secure WebSocket to the reserve entry; the
// TLS session with the node passes through it end to end.
//
// On open the bridge starts with the attempt's reserve URL and ticket; once
// its WebSocket is open it hands over its local end, and the channel starts
// the pinned TLS on it (the node's address as the name its certificate must
// carry, no domain identity, the ticket in the upgrade request). From then on
// every call goes to that inner channel, which reports to the same owner. A
// failure of the bridge is reported with the bridge's own error.

#include <memory>
#include <optional>

#include "platform/runtime/serial_queue.hpp"
#include "tunnel/transport/pinned_tls_channel.hpp"
#include "tunnel/transport/reserve_web_socket_bridge.hpp"
#include "tunnel/transport/tunnel_attempt.hpp"
#include "tunnel/transport/tunnel_channel.hpp"

namespace qm {

class ReserveChannel final : public TunnelChannel, public std::enable_shared_from_this<ReserveChannel> {
public:
    static std::shared_ptr<ReserveChannel> create(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner,
                                                  TunnelAttempt attempt,
                                                  ReserveWebSocketBridge::ClientFactory makeClient = {});
    static TunnelChannelFactory factory(ReserveWebSocketBridge::ClientFactory makeClient = {});

    void open() override;
    void close() override;
    TunnelStreamParser::Phase streamStart() const override { return TunnelStreamParser::Phase::answer; }
    bool hasStream() const override { return inner_ && inner_->hasStream(); }
    void sendControl(Bytes frame, Completion completion) override;
    void sendPackets(std::vector<Bytes> packets, Completion completion) override;
    void sendBatch(TunnelPacketBatch batch, Completion completion) override;
    std::string_view name() const override { return "tls"; }
    // The reserve entry's: the TLS to the node runs over the bridge's local end.
    std::optional<std::string> remoteAddress() const override {
        return bridge_ ? bridge_->remoteAddress() : std::nullopt;
    }
    std::optional<Error> finalError() const override;
    std::int64_t activeParts() const override;
    std::int64_t pendingSendBytes() const override { return inner_ ? inner_->pendingSendBytes() : 0; }

private:
    ReserveChannel(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner, TunnelAttempt attempt,
                   ReserveWebSocketBridge::ClientFactory makeClient);
    void bridgeReady(std::shared_ptr<OwnedSocket> localEnd);
    void bridgeFailed(const Error& error);

    SerialQueue queue_;
    std::weak_ptr<TunnelChannelOwner> owner_;
    TunnelAttempt attempt_;
    ReserveWebSocketBridge::ClientFactory makeClient_;

    std::shared_ptr<ReserveWebSocketBridge> bridge_;
    std::shared_ptr<PinnedTlsChannel> inner_;
    bool closed_ = false;
};

}  // namespace qm
