/*
 * Runs a pinned TLS channel over a local socket supplied by a WebSocket bridge. Opening starts the
 * bridge; once it hands over its socket end, the inner channel is created on it, and sends are
 * passed to that channel from then on. The inner channel gets the same owner and reports to it
 * directly, while bridge failures are passed on here. Closing is final and ends both layers.
 */
#include "tunnel/transport/reserve_channel.hpp"

#include "platform/core/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"

namespace qm {

ReserveChannel::ReserveChannel(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner, TunnelAttempt attempt,
                               ReserveWebSocketBridge::ClientFactory makeClient)
    : queue_(std::move(queue)),
      owner_(std::move(owner)),
      attempt_(std::move(attempt)),
      makeClient_(std::move(makeClient)) {}

std::shared_ptr<ReserveChannel> ReserveChannel::create(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner,
                                                       TunnelAttempt attempt,
                                                       ReserveWebSocketBridge::ClientFactory makeClient) {
    // The object has to be owned by a shared_ptr, since open takes a weak reference to itself for
    // the bridge's callbacks.
    return std::shared_ptr<ReserveChannel>(
        new ReserveChannel(std::move(queue), std::move(owner), std::move(attempt), std::move(makeClient)));
}

TunnelChannelFactory ReserveChannel::factory(ReserveWebSocketBridge::ClientFactory makeClient) {
    return [makeClient](const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner,
                        const TunnelAttempt& attempt) -> std::shared_ptr<TunnelChannel> {
        return create(queue, std::move(owner), attempt, makeClient);
    };
}

void ReserveChannel::open() {
    // A second open, or one after close, does nothing.
    if (closed_ || bridge_) return;
    bridge_ = ReserveWebSocketBridge::create(queue_, makeClient_, attempt_.systemAnchors);
    // The callbacks hold the channel weakly, so a bridge that outlives it cannot keep it alive,
    // and late results are ignored.
    std::weak_ptr<ReserveChannel> weak = weak_from_this();
    bridge_->start(attempt_.reserveUrl.value_or(Url()), attempt_.ticket.value_or(std::string()),
                   [weak](std::shared_ptr<OwnedSocket> localEnd) {
                       if (auto self = weak.lock()) self->bridgeReady(std::move(localEnd));
                   },
                   [weak](const Error& error) {
                       if (auto self = weak.lock()) self->bridgeFailed(error);
                   });
}

void ReserveChannel::bridgeReady(std::shared_ptr<OwnedSocket> localEnd) {
    if (closed_) return;
    if (auto owner = owner_.lock()) owner->channelDiagnostic("reserve WSS ready; starting pinned inner TLS");
    // The owner may close the channel from within the diagnostic call. Without this second check
    // an inner channel would start after close had already run and found none to close.
    if (closed_) return;

    // The node is reached through the entry: its address names it, its pinned
    // certificate is the only anchor, and no domain identity applies.
    TunnelAttempt inner = attempt_;
    inner.serverName.reset();
    inner.tlsCertificate.reset();
    inner.port = 0;
    auto carrier = std::move(localEnd);
    inner_ = PinnedTlsChannel::create(queue_, owner_, std::move(inner),
                                      [carrier](const SerialQueue& queue, TlsStreamParameters parameters) {
                                          parameters.carrier = carrier;
                                          parameters.watchPath = false;
                                          return TlsStream::create(queue, std::move(parameters));
                                      });
    // The local reference keeps the inner channel alive through open, even if a callback releases
    // this object.
    auto keep = inner_;
    keep->open();
}

void ReserveChannel::bridgeFailed(const Error& error) {
    if (closed_) return;
    // The failure is only reported; the bridge and any inner channel stay in place until close is
    // called.
    if (auto owner = owner_.lock()) owner->channelFailed(error);
}

void ReserveChannel::close() {
    if (closed_) return;
    // Set before the layers are stopped, so callbacks they trigger on the way down find the
    // channel closed and do nothing.
    closed_ = true;
    if (inner_) inner_->close();
    if (bridge_) bridge_->stop();
}

// Nothing is held back for later: before the bridge is ready, or after close, the frame is dropped
// and its completion runs with a cancelled error before this call returns. The two packet sends
// below follow the same rule.
void ReserveChannel::sendControl(Bytes frame, Completion completion) {
    if (inner_ && !closed_) {
        inner_->sendControl(std::move(frame), std::move(completion));
    } else if (completion) {
        completion(cancelledError());
    }
}

void ReserveChannel::sendPackets(std::vector<Bytes> packets, Completion completion) {
    if (inner_ && !closed_) {
        inner_->sendPackets(std::move(packets), std::move(completion));
    } else if (completion) {
        completion(cancelledError());
    }
}

void ReserveChannel::sendBatch(TunnelPacketBatch batch, Completion completion) {
    if (inner_ && !closed_) {
        inner_->sendBatch(std::move(batch), std::move(completion));
    } else if (completion) {
        completion(cancelledError());
    }
}

// Covers the inner channel alone, and still answers after close because inner_ is kept.
std::optional<Error> ReserveChannel::finalError() const { return inner_ ? inner_->finalError() : std::nullopt; }

std::int64_t ReserveChannel::activeParts() const {
    // The bridge counts as one part until it reports itself stopped, so a running bridge over an
    // inner channel with two parts gives three.
    const bool bridgeRunning = bridge_ && !bridge_->stopped();
    return (bridgeRunning ? 1 : 0) + (inner_ ? inner_->activeParts() : 0);
}

}  // namespace qm
