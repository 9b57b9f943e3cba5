#include "tunnel/transport/tunnel_transport.hpp"

#include <algorithm>
#include <cmath>

#include "platform/crypto/der_certificate.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/regex.hpp"
#include "tunnel/transport/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {
namespace {

// Deadlines and limits of the stream channel, in seconds and bytes.
constexpr double welcomeTimeout = 20;
constexpr double pingTimeout = 8;
constexpr double sendTimeout = 10;
constexpr double livenessInterval = 15;
constexpr double silenceLimit = 45;
constexpr std::size_t readSize = 65536;

Error disconnected() { return OstaError::message(std::string(TransportText::tunnelDisconnected)); }

bool validToken(const std::string& token) {
    static const Regex pattern("^[A-Za-z0-9_-]{32,128}$");
    return pattern.matchesWhole(token);
}

// Text written into a request header must not be able to end the line.
bool safeHeaderValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::int64_t millisecondsSince(Date then, Date now) {
    const double ms = (now - then) * 1000.0;
    return ms > 0 ? static_cast<std::int64_t>(std::trunc(ms)) : 0;
}

}  // namespace

TunnelTransport::TunnelTransport(Runtime& runtime, TlsStreamFactory makeTlsStream, NonceSource makeNonce)
    : queue_(runtime, std::string(queueLabel)),
      clock_(runtime.sharedClock()),
      makeTlsStream_(std::move(makeTlsStream)),
      makeNonce_(std::move(makeNonce)),
      lastReceive_(clock_->now()) {
    if (!makeNonce_) makeNonce_ = randomUUIDString;
    if (!makeTlsStream_) {
        makeTlsStream_ = [](const SerialQueue& queue, TlsStreamParameters parameters) -> std::shared_ptr<ByteStream> {
            return TlsStream::create(queue, std::move(parameters));
        };
    }
}

std::shared_ptr<TunnelTransport> TunnelTransport::create(Runtime& runtime, TlsStreamFactory makeTlsStream,
                                                         NonceSource makeNonce) {
    return std::shared_ptr<TunnelTransport>(
        new TunnelTransport(runtime, std::move(makeTlsStream), std::move(makeNonce)));
}

TunnelTransport::~TunnelTransport() {
    // An owner that dropped the transport without stop() still gets its
    // connection closed; nothing is reported.
    timer_.cancel();
    welcomeDeadline_.cancel();
    sendWatch_.cancel();
    if (auto connection = std::move(connection_)) queue_.post([connection] { connection->cancel(); });
}

Date TunnelTransport::now() const { return clock_->now(); }

void TunnelTransport::diagnostic(const std::string& line) const {
    if (onDiagnostic) onDiagnostic(line);
}

bool TunnelTransport::isQUIC() const noexcept {
    // The QUIC channel sets this once it exists (its connection group).
    return false;
}

// ---------------------------------------------------------------------------
// Starting

void TunnelTransport::connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port,
                              Bytes certificate, std::string token, std::optional<std::string> serverName,
                              std::optional<Bytes> tlsCertificate) {
    TlsAttempt attempt;
    attempt.address = host;
    attempt.port = port;
    attempt.certificate = std::move(certificate);
    attempt.host = std::move(host);
    attempt.serverName = std::move(serverName);
    attempt.tlsCertificate = std::move(tlsCertificate);
    attempt.token = std::move(token);
    queue_.post([weak = weak_from_this(), quicPort, attempt = std::move(attempt)]() mutable {
        if (auto self = weak.lock()) self->startConnect(quicPort, std::move(attempt));
    });
}

void TunnelTransport::startConnect(std::optional<std::uint16_t> quicPort, TlsAttempt attempt) {
    if (stopped_) return;
    if (quicPort) {
        fallback_ = [weak = weak_from_this(), attempt] {
            if (auto self = weak.lock()) self->openPinnedTLS(attempt);
        };
        connectQUIC(std::move(attempt), *quicPort);
        return;
    }
    openPinnedTLS(attempt);
}

void TunnelTransport::connectQUIC(TlsAttempt /*attempt*/, std::uint16_t /*quicPort*/) {
    // This build has no QUIC channel yet: go on as a QUIC attempt that failed
    // before the welcome would, with the pinned-TLS attempt.
    auto fallback = std::move(fallback_);
    fallback_ = nullptr;
    if (fallback) fallback();
}

void TunnelTransport::connectThroughReserve(Url /*url*/, std::string /*ticket*/, std::string /*host*/,
                                            Bytes /*certificate*/, std::string /*token*/) {
    queue_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->fail(OstaError::message(std::string(TransportText::reserveUnavailable)));
    });
}

void TunnelTransport::openPinnedTLS(const TlsAttempt& attempt) {
    if (stopped_) return;
    const bool headersSafe = safeHeaderValue(attempt.host) &&
                             (!attempt.serverName || safeHeaderValue(*attempt.serverName)) &&
                             (!attempt.ticket || safeHeaderValue(*attempt.ticket));
    if (!isDerCertificate(attempt.certificate) || !validToken(attempt.token) || !headersSafe) {
        fail(OstaError::permanent(std::string(TransportText::badAccessConfiguration)));
        return;
    }
    attempt_ = attempt;

    TlsStreamParameters parameters;
    parameters.host = attempt.address;
    parameters.port = attempt.port;
    parameters.serverName = attempt.serverName.value_or(attempt.host);
    parameters.applicationProtocols = {"http/1.1"};
    if (attempt.tlsCertificate) {
        parameters.trust = TrustPolicy::systemWithKeyPin(attempt.serverName.value_or(attempt.host),
                                                         *attempt.tlsCertificate);
    } else {
        parameters.trust = TrustPolicy::pinnedAnchor(attempt.host, attempt.certificate);
    }

    auto stream = makeTlsStream_(queue_, std::move(parameters));
    connection_ = stream;
    const ByteStream* identity = stream.get();
    std::weak_ptr<TunnelTransport> weak = weak_from_this();
    stream->setStateHandler([weak, identity](ByteStream::State state, const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->handleState(identity, state, error);
    });
    stream->setViabilityHandler([weak, identity](bool viable) {
        auto self = weak.lock();
        if (!self || self->stopped_ || self->connection_.get() != identity || viable) return;
        self->fail(OstaError::message(std::string(TransportText::networkChanged)));
    });
    welcomeDeadline_.cancel();
    welcomeDeadline_ = queue_.postAfter(welcomeTimeout, [weak, identity] {
        auto self = weak.lock();
        if (!self || self->stopped_ || self->connection_.get() != identity || self->parser_.receivedWelcome()) return;
        self->fail(OstaError::message(std::string(TransportText::serverTimedOut)));
    });
    stream->start();
}

void TunnelTransport::handleState(const ByteStream* stream, ByteStream::State state,
                                  const std::optional<Error>& error) {
    if (stopped_ || connection_.get() != stream) return;
    switch (state) {
        case ByteStream::State::waiting:
            fail(error.value_or(netError(NetCode::notConnectedToInternet, "waiting for a network path")));
            return;
        case ByteStream::State::failed: {
            const auto decision = stream->trustDecision();
            if (decision) trustRejected_ = !decision->trusted;
            if (trustRejected_) {
                fail(OstaError::permanent(std::string(TransportText::certificateRejected)));
            } else {
                fail(error.value_or(netError(NetCode::unknown, "the connection failed")));
            }
            return;
        }
        case ByteStream::State::ready: {
            const auto decision = stream->trustDecision();
            trustRejected_ = decision && !decision->trusted;
            sendUpgradeRequest();
            return;
        }
        case ByteStream::State::setup:
        case ByteStream::State::preparing:
        case ByteStream::State::cancelled:
            return;
    }
}

std::string TunnelTransport::upgradeRequest() const {
    const TlsAttempt& attempt = *attempt_;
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
    if (onCatalog) request += "X-Osta-Catalog: 1\r\n";
    if (attempt.ticket) request += "X-Osta-Reserve-Ticket: " + *attempt.ticket + "\r\n";
    request += "Content-Length: 0\r\n";
    request += "\r\n";
    return request;
}

void TunnelTransport::sendUpgradeRequest() {
    std::weak_ptr<TunnelTransport> weak = weak_from_this();
    connection_->send(toBytes(upgradeRequest()), [weak](const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->startReceivingAfterOpening(error);
    });
}

// ---------------------------------------------------------------------------
// Reading

void TunnelTransport::startReceivingAfterOpening(const std::optional<Error>& error) {
    if (error) {
        fail(*error);
        return;
    }
    if (stopped_ || !connection_) return;
    receiveLoop();
}

void TunnelTransport::receiveLoop() {
    const ByteStream* identity = connection_.get();
    std::weak_ptr<TunnelTransport> weak = weak_from_this();
    connection_->receive(1, readSize, [weak, identity](std::span<const std::uint8_t> bytes, bool complete,
                                                       const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self || self->stopped_ || self->connection_.get() != identity) return;
        if (!bytes.empty()) {
            self->diagnostic("control received bytes=" + std::to_string(bytes.size()));
            self->lastReceive_ = self->now();
            self->parser_.append(bytes);
            self->parseStream();
        }
        if (error) {
            self->fail(*error);
        } else if (complete) {
            self->fail(OstaError::message(std::string(TransportText::streamClosed)));
        } else if (!self->stopped_ && self->connection_) {
            self->receiveLoop();
        }
    });
}

void TunnelTransport::parseStream() {
    TunnelStreamParser::Options options;
    options.wantsPolicy = static_cast<bool>(onPolicy);
    options.wantsCatalog = static_cast<bool>(onCatalog);
    options.now = now();
    while (!stopped_) {
        auto item = parser_.next(options);
        if (std::holds_alternative<TunnelStreamParser::NeedMore>(item)) return;
        if (auto* packet = std::get_if<TunnelStreamParser::Packet>(&item)) {
            if (onPacket) onPacket(Bytes(packet->bytes.begin(), packet->bytes.end()));
        } else if (auto* pong = std::get_if<TunnelStreamParser::Pong>(&item)) {
            if (pendingPing_ && pong->nonce && *pong->nonce == pendingPing_->nonce) {
                lastDiagnosticPong_ = now();
                controlConfirmed_ = true;
                completePingIfConfirmed();
            }
        } else if (auto* welcome = std::get_if<TunnelStreamParser::Welcome>(&item)) {
            welcomeDeadline_.cancel();
            startLiveness();
            if (onWelcome) onWelcome(welcome->welcome);
        } else if (auto* policy = std::get_if<TunnelStreamParser::Policy>(&item)) {
            if (onPolicy) onPolicy(policy->update);
        } else if (auto* catalog = std::get_if<TunnelStreamParser::Catalog>(&item)) {
            if (onCatalog) onCatalog(std::move(catalog->json));
        } else if (auto* failure = std::get_if<TunnelStreamParser::Failure>(&item)) {
            fail(failure->error);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Ending

void TunnelTransport::fail(const Error& error) {
    if (stopped_) return;
    diagnostic("transport failure: " + error.text() + "; quic=" + (isQUIC() ? "true" : "false") +
               ", welcome=" + (parser_.receivedWelcome() ? "true" : "false"));
    // (A QUIC channel closed by the node with application error 2 means the
    // access was refused; the QUIC channel reports it here.)
    if (trustRejected_) {
        finish(OstaError::permanent(std::string(TransportText::certificateRejected)));
        return;
    }
    if (!parser_.receivedWelcome() && isQUIC() && fallback_ && !OstaError::isPermanent(error) &&
        !OstaError::isTrafficExhausted(error)) {
        auto fallback = std::move(fallback_);
        fallback_ = nullptr;
        tearDownQUIC();
        if (auto connection = std::move(connection_)) connection->cancel();
        connection_.reset();
        parser_.reset(TunnelStreamParser::Phase::answer);
        fallback();
        return;
    }
    finish(error);
}

void TunnelTransport::finish(const Error& error) {
    if (stopped_) return;
    stopped_ = true;
    releaseConnection();
    if (pendingPing_) {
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

void TunnelTransport::stopNow() {
    stopped_ = true;
    releaseConnection();
    pendingPing_.reset();
    fallback_ = nullptr;
}

void TunnelTransport::releaseConnection() {
    tearDownQUIC();
    timer_.cancel();
    welcomeDeadline_.cancel();
    sendWatch_.cancel();
    watchedSend_.reset();
    inFlight_.clear();
    // Cleared before the cancel, so nothing it reports counts as the current connection.
    if (auto connection = std::move(connection_)) connection->cancel();
}

void TunnelTransport::tearDownQUIC() {
    // The QUIC channel releases its group and flows here; on a TLS transport
    // there is nothing to release.
    if (isQUIC()) pendingSendBytes_ = 0;
}

// ---------------------------------------------------------------------------
// Operations

void TunnelTransport::metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) {
    queue_.post([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        const Date current = self->now();
        std::map<std::string, std::int64_t> values;
        values["active_transports"] = self->connection_ ? 1 : 0;
        values["pending_send_bytes"] = self->pendingSendBytes_;
        values["pending_packets"] = 0;  // QUIC datagrams waiting to be sent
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
        completion(self->stopped_ ? "stopped" : self->isQUIC() ? "quic-datagram" : "tls");
    });
}

void TunnelTransport::ping(Completion completion) {
    queue_.post([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) self->startPing(std::move(completion));
    });
}

void TunnelTransport::startPing(Completion completion) {
    if (stopped_ || !connection_) {
        if (completion) completion(disconnected());
        return;
    }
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
        pendingPing_->completions.push_back(std::move(completion));
        fail(OstaError::message(std::string(TransportText::probeUnavailable)));
        return;
    }
    pendingPing_ = PendingPing{nonce, {}};
    pendingPing_->completions.push_back(std::move(completion));
    controlConfirmed_ = false;
    // (On QUIC the ping also sends its probe datagram here.)

    // The deadline is set before the frame leaves, so it runs from the moment
    // the node can see the ping.
    std::weak_ptr<TunnelTransport> weak = weak_from_this();
    queue_.postAfter(pingTimeout, [weak, nonce] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->pendingPing_ || self->pendingPing_->nonce != nonce) return;
        self->fail(OstaError::message(std::string(TransportText::pingUnanswered)));
    });
    connection_->send(TunnelFrame::make(TunnelFrame::pingText(nonce)), [weak](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (self && error) self->fail(*error);
    });
}

void TunnelTransport::completePingIfConfirmed() {
    // (On QUIC the probe's answer must have arrived too.)
    if (!pendingPing_ || !controlConfirmed_) return;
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
        if (self->stopped_ || !self->isQUIC() || !self->parser_.receivedWelcome()) {
            completion(false);
            return;
        }
        self->diagnostic("Network changed; checking QUIC path before reconnect");
        self->startPing([completion](const std::optional<Error>& error) { completion(!error); });
    });
}

void TunnelTransport::acknowledgePolicy(std::uint64_t revision, Completion completion) {
    queue_.post([weak = weak_from_this(), revision, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->stopped_ || !self->connection_) {
            if (completion) completion(disconnected());
            return;
        }
        self->connection_->send(TunnelFrame::make(TunnelFrame::policyAckText(revision)),
                                [completion](const std::optional<Error>& error) {
                                    if (completion) completion(error);
                                });
    });
}

void TunnelTransport::startLiveness() {
    timer_.cancel();
    timer_ = queue_.repeating(livenessInterval, livenessInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->livenessTick();
    });
}

void TunnelTransport::livenessTick() {
    if (stopped_) return;
    if (now() - lastReceive_ > silenceLimit) {
        fail(OstaError::message(std::string(TransportText::connectionLost)));
        return;
    }
    if (!pendingPing_) startPing([](const std::optional<Error>&) {});
}

// ---------------------------------------------------------------------------
// Sending packets

void TunnelTransport::send(std::vector<Bytes> packets, Completion completion) {
    queue_.post([weak = weak_from_this(), packets = std::move(packets), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            // The owner dropped the transport: the caller's loop still hears back.
            if (completion) completion(disconnected());
            return;
        }
        self->sendNow(std::move(packets), std::move(completion));
    });
}

void TunnelTransport::sendNow(std::vector<Bytes> packets, Completion completion) {
    if (stopped_ || !parser_.receivedWelcome() || !connection_) {
        if (completion) completion(disconnected());
        return;
    }
    // (On QUIC the packets go as datagrams instead.)

    std::size_t batchSize = 0;
    for (const auto& packet : packets) {
        if (packet.size() > maxPacketSize) continue;
        if (batchSize + TunnelFrame::headerSize + packet.size() > maxSendBytes) break;
        batchSize += TunnelFrame::headerSize + packet.size();
    }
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

    const auto size = static_cast<std::int64_t>(batch.size());
    pendingSendBytes_ += size;
    const std::uint64_t id = nextSendId_++;
    inFlight_.push_back(InFlightSend{id, queue_.timers().uptime()});
    armSendWatch();

    const ByteStream* identity = connection_.get();
    std::weak_ptr<TunnelTransport> weak = weak_from_this();
    connection_->send(std::move(batch), [weak, identity, id, size, payloadTotal,
                                         completion = std::move(completion)](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self || self->connection_.get() != identity) {
            // The connection is gone: the caller still hears of the end, so a
            // packet loop waiting for this completion never stalls.
            if (completion) completion(disconnected());
            return;
        }
        self->sendCompleted(id);
        self->pendingSendBytes_ = std::max<std::int64_t>(0, self->pendingSendBytes_ - size);
        if (!error && self->onSentBytes) self->onSentBytes(payloadTotal);
        if (completion) completion(error);
    });
}

void TunnelTransport::armSendWatch() {
    if (watchedSend_ || inFlight_.empty()) return;
    const InFlightSend oldest = inFlight_.front();
    watchedSend_ = oldest.id;
    const double delay = oldest.started + sendTimeout - queue_.timers().uptime();
    sendWatch_ = queue_.postAfter(delay, [weak = weak_from_this(), id = oldest.id] {
        if (auto self = weak.lock()) self->watchSend(id);
    });
}

void TunnelTransport::watchSend(std::uint64_t id) {
    if (watchedSend_ != id) return;
    watchedSend_.reset();
    if (stopped_) return;
    const bool stillInFlight = std::any_of(inFlight_.begin(), inFlight_.end(),
                                           [id](const InFlightSend& send) { return send.id == id; });
    if (stillInFlight) {
        fail(OstaError::message(std::string(TransportText::sendStalled)));
        return;
    }
    armSendWatch();
}

void TunnelTransport::sendCompleted(std::uint64_t id) {
    // The watch timer stays where it is: when it fires it moves on to the
    // oldest send then in flight, so steady sending costs no timer per send.
    if (!inFlight_.empty() && inFlight_.front().id == id) {
        inFlight_.pop_front();
        return;
    }
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [id](const InFlightSend& send) { return send.id == id; });
    if (it != inFlight_.end()) inFlight_.erase(it);
}

}  // namespace qm
