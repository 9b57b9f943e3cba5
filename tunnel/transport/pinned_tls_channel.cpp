/*
 * Runs the tunnel over one ByteStream. open() checks the attempt, picks the trust policy and
 * starts the stream; the ready state sends the HTTP upgrade request, and its completion starts the
 * receive loop, which passes raw bytes to the owner. Packets are framed into batches, limited by
 * pendingSendBytes_ and watched by one timer over inFlight_. Callbacks hold the channel weakly,
 * and report() drops what comes after close(). The state has no lock, so calls and callbacks have
 * to run on the channel's one queue.
 */
#include "tunnel/transport/pinned_tls_channel.hpp"

#include <algorithm>

#include "platform/crypto/der_certificate.hpp"
#include "platform/text/regex.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {
namespace {

// Deadlines and limits of the stream channel, in seconds and bytes.
constexpr double welcomeTimeout = 20;
constexpr double sendTimeout = 10;
constexpr std::size_t readSize = 65536;

// The alphabet has no control characters, so a token that passes can go into the Authorization
// line without the safeHeaderValue() check. The static pattern is compiled once, at the first
// call.
bool validToken(const std::string& token) {
    static const Regex pattern("^[A-Za-z0-9_-]{32,128}$");
    return pattern.matchesWhole(token);
}

// Text written into a request header must not be able to end the line.
bool safeHeaderValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20; the
        // cast keeps UTF-8 text from being refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

}  // namespace

PinnedTlsChannel::PinnedTlsChannel(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner, TunnelAttempt attempt,
                                   StreamFactory makeStream)
    : queue_(std::move(queue)),
      owner_(std::move(owner)),
      attempt_(std::move(attempt)),
      makeStream_(std::move(makeStream)) {
    // With the default filled in here, open() can call makeStream_ without testing it; calling an
    // empty std::function would throw.
    if (!makeStream_) {
        makeStream_ = [](const SerialQueue& queue, TlsStreamParameters parameters) -> std::shared_ptr<ByteStream> {
            return TlsStream::create(queue, std::move(parameters));
        };
    }
}

std::shared_ptr<PinnedTlsChannel> PinnedTlsChannel::create(SerialQueue queue, std::weak_ptr<TunnelChannelOwner> owner,
                                                           TunnelAttempt attempt, StreamFactory makeStream) {
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr before open(), since weak_from_this() would otherwise yield an empty pointer and
    // the callbacks would do nothing.
    return std::shared_ptr<PinnedTlsChannel>(
        new PinnedTlsChannel(std::move(queue), std::move(owner), std::move(attempt), std::move(makeStream)));
}

TunnelChannelFactory PinnedTlsChannel::factory(StreamFactory makeStream) {
    return [makeStream = std::move(makeStream)](const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner,
                                                const TunnelAttempt& attempt) -> std::shared_ptr<TunnelChannel> {
        // makeStream is copied here and not moved, so one factory can make a new channel for each
        // attempt.
        return create(queue, std::move(owner), attempt, makeStream);
    };
}

template <class Report>
void PinnedTlsChannel::report(Report&& deliver) {
    if (closed_) return;
    // The locked pointer keeps the owner alive while deliver runs. The owner may call close() from
    // inside it, so code that goes on after a report has to look at closed_ again.
    if (auto owner = owner_.lock()) deliver(*owner);
}

// Reporting a failure does not close the channel: closed_ stays unset until close() is called, and
// further events are still reported up to then.
void PinnedTlsChannel::fail(const Error& error) {
    report([&](TunnelChannelOwner& owner) { owner.channelFailed(error); });
}

// Reads the stored flag and not closed_, so the answer is the same before and after close().
std::optional<Error> PinnedTlsChannel::finalError() const {
    if (trustRejected_) return OstaError::permanent(std::string(TransportText::certificateRejected));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Opening

void PinnedTlsChannel::open() {
    if (closed_ || stream_) return;
    const TunnelAttempt& attempt = attempt_;
    // These three are the attempt's texts that upgradeRequest() writes into the header as they
    // are, besides the token, which validToken() covers.
    const bool headersSafe = safeHeaderValue(attempt.host) &&
                             (!attempt.serverName || safeHeaderValue(*attempt.serverName)) &&
                             (!attempt.ticket || safeHeaderValue(*attempt.ticket));
    // Checked before a stream exists: after a refusal stream_ is still empty, and sends are
    // answered with cancelledError().
    if (!isDerCertificate(attempt.certificate) || !validToken(attempt.token) || !headersSafe) {
        fail(OstaError::permanent(std::string(TransportText::badAccessConfiguration)));
        return;
    }

    TlsStreamParameters parameters;
    parameters.host = attempt.host;
    parameters.port = attempt.port;
    parameters.serverName = attempt.serverName.value_or(attempt.host);
    parameters.applicationProtocols = {"http/1.1"};
    // With a domain certificate the trust check uses the server name, falling back to the host;
    // with the node certificate it uses the host. upgradeRequest() chooses its Host line by the
    // same condition, so the two must change together.
    if (attempt.tlsCertificate) {
        parameters.trust = TrustPolicy::systemWithKeyPin(attempt.serverName.value_or(attempt.host),
                                                         *attempt.tlsCertificate, attempt.systemAnchors);
    } else {
        parameters.trust = TrustPolicy::pinnedAnchor(attempt.host, attempt.certificate);
    }

    stream_ = makeStream_(queue_, std::move(parameters));
    std::weak_ptr<PinnedTlsChannel> weak = weak_from_this();
    // The handlers are set before start(), so no early state is lost. They capture a weak pointer
    // because the channel owns the stream, and a strong one would keep both alive in a cycle.
    stream_->setStateHandler([weak](ByteStream::State state, const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->handleState(state, error);
    });
    stream_->setViabilityHandler([weak](bool viable) {
        auto self = weak.lock();
        if (self && !viable) self->fail(OstaError::message(std::string(TransportText::networkChanged)));
    });
    // The handshake, the upgrade and the welcome must all fit in this time.
    welcomeDeadline_ = queue_.postAfter(welcomeTimeout, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The arrival of the welcome does not cancel this timer. It asks the owner when it comes
        // due and does nothing if the welcome is already there; close() is what cancels it.
        self->report([](TunnelChannelOwner& owner) {
            if (!owner.channelWelcomed()) owner.channelFailed(OstaError::message(std::string(TransportText::serverTimedOut)));
        });
    });
    // The local copy keeps the stream alive through start(), even if a handler run from inside it
    // makes the owner drop the channel.
    auto stream = stream_;
    stream->start();
}

void PinnedTlsChannel::handleState(ByteStream::State state, const std::optional<Error>& error) {
    if (closed_) return;
    switch (state) {
        // Waiting for a network path is reported as a failure at once and not waited out.
        case ByteStream::State::waiting:
            fail(error.value_or(netError(NetCode::notConnectedToInternet, "waiting for a network path")));
            return;
        case ByteStream::State::failed: {
            const auto decision = stream_->trustDecision();
            // Without a decision the earlier value stays, whereas the ready state clears it in
            // that case. finalError() reads the flag later.
            if (decision) trustRejected_ = !decision->trusted;
            // A refused certificate takes precedence over the stream's own error, so the owner
            // gets a permanent error and not a general connection failure.
            if (trustRejected_) {
                fail(OstaError::permanent(std::string(TransportText::certificateRejected)));
            } else {
                fail(error.value_or(netError(NetCode::unknown, "the connection failed")));
            }
            return;
        }
        case ByteStream::State::ready: {
            const auto decision = stream_->trustDecision();
            trustRejected_ = decision && !decision->trusted;
            // Stays false when the owner is gone, and the request then goes out without the
            // catalog line.
            bool wantsCatalogs = false;
            report([&](TunnelChannelOwner& owner) { wantsCatalogs = owner.wantsCatalogs(); });
            // The completion of the request's send starts the reading.
            stream_->send(toBytes(upgradeRequest(wantsCatalogs)),
                          [weak = weak_from_this()](const std::optional<Error>& sendError) {
                              auto self = weak.lock();
                              if (!self || self->closed_) return;
                              if (sendError) {
                                  self->fail(*sendError);
                                  return;
                              }
                              self->receiveLoop();
                          });
            return;
        }
        case ByteStream::State::setup:
        case ByteStream::State::preparing:
        case ByteStream::State::cancelled:
            return;
    }
}

// Builds the request by plain concatenation with no escaping, which relies on open() having
// checked the values.
std::string PinnedTlsChannel::upgradeRequest(bool wantsCatalogs) const {
    const TunnelAttempt& attempt = attempt_;
    const std::string hostName =
        attempt.tlsCertificate ? attempt.serverName.value_or(attempt.host) : attempt.host;
    std::string request;
    request.reserve(320);
    request += "POST /v1/tunnel HTTP/1.1\r\n";
    request += "Host: " + hostName + "\r\n";
    request += "Authorization: Bearer " + attempt.token + "\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Upgrade: ostavpn/1\r\n";
    request += "X-Osta-Split-DNS: 1\r\n";
    request += "X-Osta-Domain-Limit: 256\r\n";
    if (wantsCatalogs) request += "X-Osta-Catalog: 1\r\n";
    if (attempt.ticket) request += "X-Osta-Reserve-Ticket: " + *attempt.ticket + "\r\n";
    // The request has no body, so what the channel writes after the blank line already belongs to
    // the tunnel stream.
    request += "Content-Length: 0\r\n";
    request += "\r\n";
    return request;
}

// ---------------------------------------------------------------------------
// Reading

void PinnedTlsChannel::receiveLoop() {
    // The next receive is requested after the current bytes were handed over, so one read is
    // outstanding at a time and the owner sees the bytes in order.
    stream_->receive(1, readSize, [weak = weak_from_this()](std::span<const std::uint8_t> bytes, bool complete,
                                                             const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // Bytes are delivered before the error or the end is looked at, because the last bytes may
        // come in the same callback. The owner may close the channel while taking them, hence the
        // second look at closed_ before reading on.
        if (!bytes.empty()) self->report([&](TunnelChannelOwner& owner) { owner.channelReceived(bytes); });
        if (error) {
            self->fail(*error);
        } else if (complete) {
            self->report([](TunnelChannelOwner& owner) { owner.channelStreamEnded(); });
        } else if (!self->closed_) {
            self->receiveLoop();
        }
    });
}

// ---------------------------------------------------------------------------
// Sending

void PinnedTlsChannel::sendControl(Bytes frame, Completion completion) {
    // Control frames count neither towards pendingSendBytes_ nor for the stall watch, so a full
    // packet queue does not hold them back.
    if (!stream_) {
        if (completion) completion(cancelledError());
        return;
    }
    stream_->send(std::move(frame), std::move(completion));
}

void PinnedTlsChannel::sendPackets(std::vector<Bytes> packets, Completion completion) {
    if (!stream_ || closed_) {
        if (completion) completion(cancelledError());
        return;
    }
    // The first pass adds up the size without copying, so a batch with no room is dropped before
    // memory is spent on it. Both passes must use the same conditions, or the size checked is not
    // the size sent.
    std::size_t batchSize = 0;
    for (const auto& packet : packets) {
        if (packet.size() > maxPacketSize) continue;
        // The batch ends at the first packet that would pass the cap; it and the packets after it
        // are dropped, whereas an oversized packet is skipped alone.
        if (batchSize + TunnelFrame::headerSize + packet.size() > maxSendBytes) break;
        batchSize += TunnelFrame::headerSize + packet.size();
    }
    // The new batch goes out whole or not at all: it is measured together with the bytes of
    // earlier sends that have not completed.
    if (pendingSendBytes_ + static_cast<std::int64_t>(batchSize) > static_cast<std::int64_t>(maxSendBytes)) {
        // Tail drop: the caller's packet loop goes on.
        if (completion) completion(std::nullopt);
        return;
    }
    Bytes batch;
    batch.reserve(batchSize);
    std::int64_t payloadTotal = 0;
    for (const auto& packet : packets) {
        if (packet.size() > maxPacketSize) continue;
        if (batch.size() + TunnelFrame::headerSize + packet.size() > maxSendBytes) break;
        TunnelFrame::append(batch, packet);
        payloadTotal += static_cast<std::int64_t>(packet.size());
    }
    sendFrames(std::move(batch), payloadTotal, std::move(completion));
}

void PinnedTlsChannel::sendBatch(TunnelPacketBatch batch, Completion completion) {
    if (!stream_ || closed_) {
        if (completion) completion(cancelledError());
        return;
    }
    // Both limits must hold, since this path hands over the ready-made buffer without looking at
    // single packets.
    if (batch.largest() <= maxPacketSize && batch.frames().size() <= maxSendBytes) {
        // The usual case: every packet fits, so the frames go as they are.
        const auto payloadTotal = static_cast<std::int64_t>(batch.payloadBytes());
        if (pendingSendBytes_ + static_cast<std::int64_t>(batch.frames().size()) >
            static_cast<std::int64_t>(maxSendBytes)) {
            if (completion) completion(std::nullopt);
            return;
        }
        // The payload size was read before this call, because takeFrames() hands the buffer out of
        // the batch.
        sendFrames(batch.takeFrames(), payloadTotal, std::move(completion));
        return;
    }
    // Longer packets are skipped and the batch ends where the cap is reached,
    // as for a list of packets.
    Bytes frames;
    frames.reserve(std::min(batch.frames().size(), maxSendBytes));
    std::int64_t payloadTotal = 0;
    bool full = false;
    batch.forEach([&](std::span<const std::uint8_t> packet) {
        // The callback cannot end forEach(), so the flag does what break does in sendPackets():
        // once the cap is hit, shorter packets later in the batch are left out too.
        if (full || packet.size() > maxPacketSize) return;
        if (frames.size() + TunnelFrame::headerSize + packet.size() > maxSendBytes) {
            full = true;
            return;
        }
        TunnelFrame::append(frames, packet);
        payloadTotal += static_cast<std::int64_t>(packet.size());
    });
    if (pendingSendBytes_ + static_cast<std::int64_t>(frames.size()) > static_cast<std::int64_t>(maxSendBytes)) {
        if (completion) completion(std::nullopt);
        return;
    }
    sendFrames(std::move(frames), payloadTotal, std::move(completion));
}

void PinnedTlsChannel::sendFrames(Bytes frames, std::int64_t payloadTotal, Completion completion) {
    const auto size = static_cast<std::int64_t>(frames.size());
    // The bytes and the in-flight entry are recorded before the stream gets the data, so a
    // completion that runs inside send() finds its entry.
    pendingSendBytes_ += size;
    const std::uint64_t id = nextSendId_++;
    inFlight_.push_back(InFlightSend{id, queue_.timers().uptime()});
    armSendWatch();

    stream_->send(std::move(frames), [weak = weak_from_this(), id, size, payloadTotal,
                                      completion = std::move(completion)](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (self && !self->closed_) {
            // The entry and the bytes are released before the owner is told, so that a send made
            // from channelSent() finds the room already free.
            self->sendCompleted(id);
            self->pendingSendBytes_ = std::max<std::int64_t>(0, self->pendingSendBytes_ - size);
            if (!error) self->report([&](TunnelChannelOwner& owner) { owner.channelSent(payloadTotal); });
        }
        // Runs even when the channel is closed or gone, so the caller's packet loop gets an answer
        // for its send.
        if (completion) completion(error);
    });
}

void PinnedTlsChannel::armSendWatch() {
    if (watchedSend_ || inFlight_.empty()) return;
    const InFlightSend oldest = inFlight_.front();
    watchedSend_ = oldest.id;
    // Counts from the send's own start. If send A starts at 0 and completes at 1 while B starts at
    // 2, the timer set for A fires at 10, finds A gone and is set again with 2 + 10 - 10 = 2
    // seconds, so B is judged at 12.
    const double delay = oldest.started + sendTimeout - queue_.timers().uptime();
    sendWatch_ = queue_.postAfter(delay, [weak = weak_from_this(), id = oldest.id] {
        if (auto self = weak.lock()) self->watchSend(id);
    });
}

void PinnedTlsChannel::watchSend(std::uint64_t id) {
    // Ignores a timer whose send is no longer the watched one, for instance after close() has
    // reset the value.
    if (watchedSend_ != id) return;
    // Must be cleared before armSendWatch(), which returns at once while a send is being watched.
    watchedSend_.reset();
    if (closed_) return;
    const bool stillInFlight = std::any_of(inFlight_.begin(), inFlight_.end(),
                                           [id](const InFlightSend& send) { return send.id == id; });
    if (stillInFlight) {
        fail(OstaError::message(std::string(TransportText::sendStalled)));
        return;
    }
    armSendWatch();
}

void PinnedTlsChannel::sendCompleted(std::uint64_t id) {
    // The watch timer stays where it is: when it fires it moves on to the
    // oldest send then in flight, so steady sending costs no timer per send.
    if (!inFlight_.empty() && inFlight_.front().id == id) {
        inFlight_.pop_front();
        return;
    }
    // Sends normally complete in order and leave from the front; this search handles one that
    // completes ahead of an older send.
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [id](const InFlightSend& send) { return send.id == id; });
    if (it != inFlight_.end()) inFlight_.erase(it);
}

// ---------------------------------------------------------------------------
// Closing

void PinnedTlsChannel::close() {
    if (closed_) return;
    // Set first, so that callbacks run from stream_->cancel() below see a closed channel and
    // report nothing.
    closed_ = true;
    welcomeDeadline_.cancel();
    sendWatch_.cancel();
    watchedSend_.reset();
    inFlight_.clear();
    // The stream stays set, so metrics and sends after the end see the same
    // channel; cancelling it completes its pending sends with an error.
    if (stream_) stream_->cancel();
}

}  // namespace qm
