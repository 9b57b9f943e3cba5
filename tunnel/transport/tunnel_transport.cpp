/*
 * Runs one connection attempt over a replaceable channel. Public calls post to queue_, where the
 * attempt opens a channel, feeds its bytes to the parser and turns the parsed items into the
 * owner's callbacks. Trouble goes through fail(), which either opens the fallback before the
 * welcome or calls finish(); stop() ends the attempt without a report. Both endings set stopped_
 * and release channel_, so queued work tests these two before acting, and completions compare the
 * channel they were sent on with the current one.
 */
#include "tunnel/transport/tunnel_transport.hpp"

#include <cmath>
#include <type_traits>

#include <boost/asio/post.hpp>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/runtime.hpp"
#include "tunnel/transport/quic_data_channel.hpp"
#include "tunnel/transport/reserve_channel.hpp"
#include "tunnel/transport/transport_texts.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {
namespace {

// Deadlines of the frame layer, in seconds.
constexpr double pingTimeout = 8;
// Each tick sends a ping unless one is under way, so a node that falls silent right after the
// welcome can be given up about 15 + 8 = 23 seconds later, when that ping misses its deadline.
constexpr double livenessInterval = 15;
constexpr double silenceLimit = 45;

Error disconnected() { return OstaError::message(std::string(TransportText::tunnelDisconnected)); }

// Whole milliseconds, cut off rather than rounded: 1.2345 s gives 1234. A clock that was set back
// gives 0, not a negative age.
std::int64_t millisecondsSince(Date then, Date now) {
    const double ms = (now - then) * 1000.0;
    return ms > 0 ? static_cast<std::int64_t>(std::trunc(ms)) : 0;
}

}  // namespace

TunnelTransport::Channels TunnelTransport::defaultChannels(TlsStreamFactory makeTlsStream) {
    Channels channels;
    channels.pinnedTls = PinnedTlsChannel::factory(std::move(makeTlsStream));
    channels.quic = &QuicDataChannel::make;
    channels.reserve = ReserveChannel::factory();
    return channels;
}

// lastReceive_ starts at the creation time, so last_rx_ms counts from there until something is
// received.
TunnelTransport::TunnelTransport(Runtime& runtime, Channels channels, NonceSource makeNonce, TrustAnchors anchors)
    : queue_(SerialQueue::forStreams(runtime, std::string(queueLabel))),
      clock_(runtime.sharedClock()),
      channels_(std::move(channels)),
      makeNonce_(std::move(makeNonce)),
      anchors_(std::move(anchors)),
      lastReceive_(clock_->now()) {
    // Empty sources are replaced here, so startPing() and startConnect() use them untested; quic
    // and reserve may stay empty and are tested before use.
    if (!makeNonce_) makeNonce_ = randomUUIDString;
    if (!channels_.pinnedTls) channels_.pinnedTls = PinnedTlsChannel::factory();
}

std::shared_ptr<TunnelTransport> TunnelTransport::create(Runtime& runtime, TlsStreamFactory makeTlsStream,
                                                         NonceSource makeNonce, TrustAnchors anchors) {
    return withChannels(runtime, defaultChannels(std::move(makeTlsStream)), std::move(makeNonce), std::move(anchors));
}

std::shared_ptr<TunnelTransport> TunnelTransport::withChannels(Runtime& runtime, Channels channels,
                                                               NonceSource makeNonce, TrustAnchors anchors) {
    // make_shared can't reach the private constructor. The object has to live in a shared_ptr,
    // because the posted tasks rely on weak_from_this().
    return std::shared_ptr<TunnelTransport>(
        new TunnelTransport(runtime, std::move(channels), std::move(makeNonce), std::move(anchors)));
}

TunnelTransport::~TunnelTransport() {
    // An owner that dropped the transport without stop() still gets its
    // channel closed; nothing is reported (the channel finds no owner).
    timer_.cancel();
    // The task holds the channel itself, since a weak pointer to this transport can no longer be
    // locked, and the close still runs on the queue.
    if (auto channel = std::move(channel_)) queue_.post([channel] { channel->close(); });
}

Date TunnelTransport::now() const { return clock_->now(); }

void TunnelTransport::diagnostic(const std::string& line) const {
    if (onDiagnostic) onDiagnostic(line);
}

// ---------------------------------------------------------------------------
// Starting

void TunnelTransport::connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port,
                              Bytes certificate, std::string token, std::optional<std::string> serverName,
                              std::optional<Bytes> tlsCertificate) {
    TunnelAttempt attempt;
    attempt.host = std::move(host);
    attempt.port = port;
    attempt.quicPort = quicPort;
    attempt.certificate = std::move(certificate);
    attempt.serverName = std::move(serverName);
    attempt.tlsCertificate = std::move(tlsCertificate);
    attempt.token = std::move(token);
    attempt.systemAnchors = anchors_;
    queue_.post([weak = weak_from_this(), attempt = std::move(attempt)]() mutable {
        if (auto self = weak.lock()) self->startConnect(std::move(attempt));
    });
}

void TunnelTransport::startConnect(TunnelAttempt attempt) {
    // stopped_ is never cleared, so connecting after an end does nothing.
    if (stopped_) return;
    attempt_ = std::move(attempt);
    // Both a port and a QUIC factory are needed. With either absent, pinned TLS goes first and has
    // no fallback.
    if (attempt_->quicPort && channels_.quic) {
        // Set before the channel opens, so a failure reported from within open() already finds it.
        fallback_ = channels_.pinnedTls;
        openChannel(channels_.quic);
        return;
    }
    openChannel(channels_.pinnedTls);
}

void TunnelTransport::connectThroughReserve(Url url, std::string ticket, std::string host, Bytes certificate,
                                            std::string token) {
    TunnelAttempt attempt;
    attempt.host = std::move(host);
    attempt.certificate = std::move(certificate);
    attempt.token = std::move(token);
    attempt.reserveUrl = std::move(url);
    attempt.ticket = std::move(ticket);
    attempt.systemAnchors = anchors_;
    queue_.post([weak = weak_from_this(), attempt = std::move(attempt)]() mutable {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // Ends through fail(), so the caller learns of it from onFailure as with a channel's own
        // failure.
        if (!self->channels_.reserve) {
            self->fail(OstaError::message(std::string(TransportText::reserveUnavailable)));
            return;
        }
        // No fallback is set on this path, so a channel failure ends the attempt.
        self->attempt_ = std::move(attempt);
        self->openChannel(self->channels_.reserve);
    });
}

void TunnelTransport::openChannel(const TunnelChannelFactory& factory) {
    // The owner side of this transport, sharing its lifetime.
    std::weak_ptr<TunnelChannelOwner> owner =
        std::shared_ptr<TunnelChannelOwner>(shared_from_this(), static_cast<TunnelChannelOwner*>(this));
    // The owner is passed as a weak pointer, so transport and channel don't keep each other alive.
    // attempt_ must be set by now; a fallback channel is made from the same one.
    auto channel = factory(queue_, std::move(owner), *attempt_);
    // The channel is stored and the parser reset to its starting phase before open(), so whatever
    // open() reports finds both in place. The local pointer keeps the channel alive if that report
    // releases channel_.
    channel_ = channel;
    parser_.reset(channel->streamStart());
    channel->open();
}

// ---------------------------------------------------------------------------
// What the channel reports

bool TunnelTransport::channelWelcomed() const { return parser_.receivedWelcome(); }

bool TunnelTransport::wantsCatalogs() const { return static_cast<bool>(onCatalog); }

void TunnelTransport::channelDiagnostic(const std::string& line) { diagnostic(line); }

void TunnelTransport::channelFailed(const Error& error) { fail(error); }

void TunnelTransport::channelHeard() { lastReceive_ = now(); }

// Takes a packet that came outside the frame stream. For onPackets it is wrapped as a list of one,
// whose view ends with this call.
void TunnelTransport::channelPacket(Bytes packet) {
    if (onPackets) {
        const std::span<const std::uint8_t> one(packet);
        onPackets(std::span(&one, 1));
    } else if (onPacket) {
        onPacket(std::move(packet));
    }
}

void TunnelTransport::channelSent(std::int64_t packetBytes) {
    if (onSentBytes) onSentBytes(packetBytes);
}

void TunnelTransport::channelProbeAnswered() { completePingIfConfirmed(); }

// Goes through fail(), so a stream closed before the welcome can still lead to the fallback.
void TunnelTransport::channelStreamEnded() { fail(OstaError::message(std::string(TransportText::streamClosed))); }

void TunnelTransport::channelReceived(std::span<const std::uint8_t> bytes) {
    if (stopped_) return;
    if (onDiagnostic) {
        // One line per delivery: written into a kept buffer, so a busy stream
        // costs no allocation for it.
        static constexpr std::string_view prefix = "control received bytes=";
        receivedLine_.assign(prefix);
        receivedLine_ += std::to_string(bytes.size());
        onDiagnostic(receivedLine_);
    }
    lastReceive_ = now();
    parser_.append(bytes);
    parseStream(lastReceive_);
}

// ---------------------------------------------------------------------------
// Reading the stream

void TunnelTransport::parseStream(Date received) {
    // The views gathered in inbound_ point into the parser's buffer, so they must be handed over
    // or dropped before this method returns, ahead of the next append().
    TunnelStreamParser::Options options;
    options.wantsPolicy = static_cast<bool>(onPolicy);
    options.wantsCatalog = static_cast<bool>(onCatalog);
    options.now = received;
    // Tested on every round, so no further item is read once the attempt has ended.
    while (!stopped_) {
        // The packets ahead of anything else are gathered without an item
        // each; next() then brings what follows them.
        if (onPackets) parser_.takePackets(inbound_);
        auto item = parser_.next(options);
        if (auto* packet = std::get_if<TunnelStreamParser::Packet>(&item)) {
            // Gathered while they last (until the parser's next append) and
            // handed over before anything else the stream brings.
            if (onPackets) {
                // takePackets() stops at a control message, but next() skips an unwanted one and
                // can then return the packet behind it. That packet joins the same list, in order.
                inbound_.push_back(packet->bytes);
            } else if (onPacket) {
                onPacket(Bytes(packet->bytes.begin(), packet->bytes.end()));
            }
            continue;
        }
        // Anything but a packet closes the gathered run. Delivering it first keeps the stream's
        // order, even when the item is a Failure.
        deliverInbound();
        if (stopped_ || std::holds_alternative<TunnelStreamParser::NeedMore>(item)) return;
        if (auto* pong = std::get_if<TunnelStreamParser::Pong>(&item)) {
            // Only the current nonce counts, so a late pong for an earlier ping changes nothing.
            if (pendingPing_ && pong->nonce && *pong->nonce == pendingPing_->nonce) {
                lastDiagnosticPong_ = now();
                controlConfirmed_ = true;
                completePingIfConfirmed();
            }
        } else if (auto* welcome = std::get_if<TunnelStreamParser::Welcome>(&item)) {
            // The timer starts only here, so the transport sends no pings of its own accord before
            // the welcome.
            startLiveness();
            if (onRemoteAddress && channel_) {
                if (auto address = channel_->remoteAddress()) onRemoteAddress(*address);
            }
            if (stopped_) return;
            if (onWelcome) onWelcome(welcome->welcome);
        } else if (auto* policy = std::get_if<TunnelStreamParser::Policy>(&item)) {
            if (onPolicy) onPolicy(policy->update);
        } else if (auto* catalog = std::get_if<TunnelStreamParser::Catalog>(&item)) {
            if (onCatalog) onCatalog(std::move(catalog->json));
        } else if (auto* failure = std::get_if<TunnelStreamParser::Failure>(&item)) {
            fail(failure->error);
            // fail() may have opened the fallback and reset the parser, so this loop must not go
            // on for the old channel.
            return;
        }
    }
    // Reached only when stopped_ ended the loop; packets still gathered are dropped, not
    // delivered.
    inbound_.clear();
}

void TunnelTransport::deliverInbound() {
    if (inbound_.empty()) return;
    if (onPackets) onPackets(PacketViews(inbound_));
    inbound_.clear();
}

// ---------------------------------------------------------------------------
// Ending

void TunnelTransport::fail(const Error& error) {
    // Failures that come after the end stop here, which keeps onFailure to a single call.
    if (stopped_) return;
    diagnostic("transport failure: " + error.text() + "; quic=" +
               (channel_ && channel_->followsPathChanges() ? "true" : "false") +
               ", welcome=" + (parser_.receivedWelcome() ? "true" : "false"));
    if (channel_) {
        // An error the channel calls final replaces the reported one and rules out the fallback.
        if (auto final = channel_->finalError()) {
            finish(*final);
            return;
        }
    }
    // The fallback needs a stored factory and no welcome so far. A permanent or traffic-exhausted
    // error is a verdict on the attempt rather than on the channel, so it goes straight to
    // finish().
    if (!parser_.receivedWelcome() && fallback_ && !OstaError::isPermanent(error) &&
        !OstaError::isTrafficExhausted(error)) {
        auto fallback = std::move(fallback_);
        // A moved-from callable need not be empty, so it is cleared explicitly. This limits the
        // attempt to one fallback: a failure of the second channel finds nothing here and
        // finishes.
        fallback_ = nullptr;
        releaseChannel();
        openChannel(fallback);
        return;
    }
    finish(error);
}

void TunnelTransport::finish(const Error& error) {
    if (stopped_) return;
    // Set before the close and the completions, so whatever they trigger sees an ended attempt and
    // can't finish it again.
    stopped_ = true;
    timer_.cancel();
    releaseChannel();
    if (pendingPing_) {
        // Taken out of the member first, so the completions run with no ping pending and the list
        // can't change under the loop.
        auto ping = std::move(*pendingPing_);
        pendingPing_.reset();
        for (auto& completion : ping.completions) {
            if (completion) completion(error);
        }
    }
    if (onFailure) onFailure(error);
}

void TunnelTransport::stop() {
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopNow();
    });
}

// Sends already posted still hear back, because sendNow() finds stopped_ set and completes them as
// disconnected.
void TunnelTransport::stopNow() {
    stopped_ = true;
    timer_.cancel();
    releaseChannel();
    pendingPing_.reset();
    fallback_ = nullptr;
}

void TunnelTransport::releaseChannel() {
    // Cleared before the close, so nothing it completes counts as the current channel.
    if (auto channel = std::move(channel_)) {
        channel->close();
        // Read after the close through the local pointer, since channel_ is already empty.
        closedPendingSendBytes_ = channel->pendingSendBytes();
    }
}

// ---------------------------------------------------------------------------
// Operations

void TunnelTransport::metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) {
    queue_.post([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        // If the transport is gone the completion is not called, unlike that of a send.
        if (!self) return;
        const Date current = self->now();
        const TunnelChannel* channel = self->channel_.get();
        std::map<std::string, std::int64_t> values;
        values["active_transports"] = channel ? channel->activeParts() : 0;
        values["pending_send_bytes"] = channel ? channel->pendingSendBytes() : self->closedPendingSendBytes_;
        values["pending_packets"] = channel ? channel->pendingPackets() : 0;
        values["ping_pending"] = self->pendingPing_ ? 1 : 0;
        values["last_rx_ms"] = millisecondsSince(self->lastReceive_, current);
        if (self->lastDiagnosticPong_) values["last_pong_ms"] = millisecondsSince(*self->lastDiagnosticPong_, current);
        completion(std::move(values));
    });
}

void TunnelTransport::transportName(std::function<void(std::string)> completion) {
    queue_.post([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        // Asked first, because channel_ is empty after an end too and would otherwise be named
        // "tls".
        if (self->stopped_) {
            completion("stopped");
        } else {
            // Before its first channel a transport is a TLS one.
            completion(self->channel_ ? std::string(self->channel_->name()) : "tls");
        }
    });
}

void TunnelTransport::ping(Completion completion) {
    queue_.post([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->startPing(std::move(completion));
    });
}

void TunnelTransport::startPing(Completion completion) {
    if (stopped_ || !channel_ || !channel_->hasStream()) {
        if (completion) completion(disconnected());
        return;
    }
    // Joins the ping under way, with its nonce and its deadline: a caller that joins 5 seconds in
    // has at most 3 left to wait.
    if (pendingPing_) {
        pendingPing_->completions.push_back(std::move(completion));
        return;
    }
    std::string nonce;
    try {
        nonce = makeNonce_();
    } catch (const Error&) {
        // No randomness for the nonce: the ping fails with the transport.
        pendingPing_ = PendingPing{"", {}};
        // Stored as a pending ping so that finish() passes the error on through the same list as
        // at any other end.
        pendingPing_->completions.push_back(std::move(completion));
        fail(OstaError::message(std::string(TransportText::probeUnavailable)));
        return;
    }
    pendingPing_ = PendingPing{nonce, {}};
    pendingPing_->completions.push_back(std::move(completion));
    // Cleared for each ping, or the pong of an earlier one would let this ping complete without
    // its own answer.
    controlConfirmed_ = false;
    // The local pointer keeps the channel alive through startProbe(), even if the probe fails and
    // channel_ is released meanwhile.
    auto channel = channel_;
    channel->startProbe();
    if (stopped_ || channel_ != channel) return;  // the probe ended the channel

    // The deadline is set before the frame leaves, so it runs from the moment
    // the node can see the ping.
    std::weak_ptr<TunnelTransport> weak = weak_from_this();
    // An answer doesn't cancel this timer. It compares nonces instead, so the deadline of an
    // answered ping fires without effect and can't end a newer one.
    queue_.postAfter(pingTimeout, [weak, nonce] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->pendingPing_ || self->pendingPing_->nonce != nonce) return;
        self->fail(OstaError::message(std::string(TransportText::pingUnanswered)));
    });
    // Used only for comparison, never dereferenced: a send error from a channel that has since
    // been replaced must not fail the current one.
    const TunnelChannel* identity = channel.get();
    channel->sendControl(TunnelFrame::make(TunnelFrame::pingText(nonce)),
                         [weak, identity](const std::optional<Error>& error) {
                             auto self = weak.lock();
                             if (self && error && self->channel_.get() == identity) self->fail(*error);
                         });
}

void TunnelTransport::completePingIfConfirmed() {
    // A ping needs two things: the matching pong and no probe outstanding on the channel. They may
    // come in either order; each calls this method, and the earlier one returns here with the ping
    // still pending.
    if (!pendingPing_ || !controlConfirmed_ || (channel_ && channel_->probePending())) return;
    auto ping = std::move(*pendingPing_);
    pendingPing_.reset();
    for (auto& completion : ping.completions) {
        if (completion) completion(std::nullopt);
    }
}

void TunnelTransport::confirmPathAfterNetworkChange(std::function<void(bool)> completion) {
    queue_.post([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->stopped_ || !self->channel_ || !self->channel_->followsPathChanges() ||
            !self->parser_.receivedWelcome()) {
            completion(false);
            return;
        }
        self->diagnostic("Network changed; checking QUIC path before reconnect");
        // Called directly, as this already runs on the queue. A missed deadline ends the whole
        // transport through fail(), and finish() then gives this completion its error, which
        // becomes false.
        self->startPing([completion](const std::optional<Error>& error) { completion(!error); });
    });
}

void TunnelTransport::acknowledgePolicy(std::uint64_t revision, Completion completion) {
    queue_.post([weak = weak_from_this(), revision, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->stopped_ || !self->channel_ || !self->channel_->hasStream()) {
            if (completion) completion(disconnected());
            return;
        }
        auto channel = self->channel_;
        // A failed send is only passed to the caller here; unlike a failed ping frame, it doesn't
        // itself end the attempt.
        channel->sendControl(TunnelFrame::make(TunnelFrame::policyAckText(revision)),
                             [completion](const std::optional<Error>& error) {
                                 if (completion) completion(error);
                             });
    });
}

void TunnelTransport::startLiveness() {
    // Cancelled first, so a repeated start leaves one timer running.
    timer_.cancel();
    timer_ = queue_.repeating(livenessInterval, livenessInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->livenessTick();
    });
}

void TunnelTransport::livenessTick() {
    if (stopped_) return;
    // Anything received counts, not just pongs, because channelReceived() and channelHeard() both
    // move lastReceive_. Exactly 45 seconds of silence still passes.
    if (now() - lastReceive_ > silenceLimit) {
        fail(OstaError::message(std::string(TransportText::connectionLost)));
        return;
    }
    // The completion can be empty, since an unanswered ping ends the attempt through the deadline
    // set in startPing().
    if (!pendingPing_) startPing([](const std::optional<Error>&) {});
}

// ---------------------------------------------------------------------------
// Sending packets

void TunnelTransport::send(std::vector<Bytes> packets, Completion completion) {
    postSend(std::move(packets), std::move(completion));
}

void TunnelTransport::sendBatch(TunnelPacketBatch packets, Completion completion) {
    postSend(std::move(packets), std::move(completion));
}

template <class Packets>
void TunnelTransport::postSend(Packets packets, Completion completion) {
    // Posted to the queue's strand directly: the packet loop calls this for
    // every batch, and Asio recycles the memory of its own handlers.
    boost::asio::post(queue_.executor(), [weak = weak_from_this(), packets = std::move(packets),
                                          completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            // The owner dropped the transport: the caller's loop still hears back.
            if (completion) completion(disconnected());
            return;
        }
        self->sendNow(std::move(packets), std::move(completion));
    });
}

template <class Packets>
void TunnelTransport::sendNow(Packets packets, Completion completion) {
    // An open channel isn't enough: until the welcome has been read packets are refused, and the
    // caller hears so at once.
    if (stopped_ || !parser_.receivedWelcome() || !channel_) {
        if (completion) completion(disconnected());
        return;
    }
    auto channel = channel_;
    // Wrapped before the packets are handed over, so a completion the channel calls during the
    // send is covered as well.
    auto done = forChannel(channel.get(), std::move(completion));
    // Decided at compile time, so each packet type compiles only the channel call that accepts it.
    if constexpr (std::is_same_v<Packets, TunnelPacketBatch>) {
        channel->sendBatch(std::move(packets), std::move(done));
    } else {
        channel->sendPackets(std::move(packets), std::move(done));
    }
}

// Ties a completion to the channel it was sent on. If that channel is no longer current, even a
// successful send is reported as disconnected. The pointer serves only as an identity and is never
// dereferenced.
TunnelTransport::Completion TunnelTransport::forChannel(const TunnelChannel* identity, Completion completion) {
    return [weak = weak_from_this(), identity, completion = std::move(completion)](const std::optional<Error>& error) {
        if (!completion) return;
        auto self = weak.lock();
        // When the channel is gone the caller still hears of the end, so a
        // packet loop waiting for this completion never stalls.
        if (!self || self->channel_.get() != identity) {
            completion(disconnected());
            return;
        }
        completion(error);
    };
}

}  // namespace qm
