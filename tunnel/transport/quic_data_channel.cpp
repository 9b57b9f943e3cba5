/*
 * Carries the tunnel over one QUIC connection, with a control stream for the hello and control
 * frames and datagrams for IP packets and probes. open() checks the attempt, sets the callbacks
 * and starts the handshake; handshakeDone() opens the stream and sends the hello. Packets wait in
 * calls_, admitCalls() cuts them into fragments in queue_, pump() sends one batch at a time, and
 * sent() frees the room and starts the next round. Calls to the owner or to a completion may close
 * the channel, which is why closed_ is tested again after them. The state is used on the serial
 * queue without locks.
 */
#include "tunnel/transport/quic_data_channel.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/crypto/der_certificate.hpp"
#include "platform/crypto/secure_random.hpp"
#include "platform/core/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {
namespace {

// A probe is this type byte, nonceSize random bytes and zeros up to probeSize. Its answer is the
// same bytes with the type changed to 3.
constexpr std::uint8_t probeType = 2;
constexpr std::uint8_t probeAnswerType = 3;
constexpr std::size_t nonceSize = 8;
constexpr std::size_t probeSize = 1000;
// The node's application close code that means the access was refused.
constexpr std::uint64_t accessRefusedCode = 2;

// Exactly 43 characters of the URL-safe Base64 alphabet.
bool isQuicToken(const std::string& token) {
    return token.size() == 43 && std::all_of(token.begin(), token.end(), [](unsigned char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

// A name sent as SNI and checked against the certificate has no control
// characters (the same names the TLS path refuses for its Host line).
bool plainName(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

Error message(std::string_view text) { return OstaError::message(std::string(text)); }

// Accepts 9 bytes (type and nonce, 1 + 8) up to 1000. The lower limit also lets the nonce be
// compared without reading past the end.
bool isProbeSized(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= 1 + nonceSize && datagram.size() <= probeSize;
}

}  // namespace

std::shared_ptr<TunnelChannel> QuicDataChannel::make(const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner,
                                                     const TunnelAttempt& attempt) {
    return std::make_shared<QuicDataChannel>(queue, std::move(owner), attempt);
}

QuicDataChannel::QuicDataChannel(const SerialQueue& queue, std::weak_ptr<TunnelChannelOwner> owner,
                                 TunnelAttempt attempt)
    : serial_(queue), owner_(std::move(owner)), attempt_(std::move(attempt)) {}

// Covers a channel that is released without close(); after close() these calls merely repeat what
// was done there.
QuicDataChannel::~QuicDataChannel() {
    handshakeTimer_.cancel();
    welcomeTimer_.cancel();
    stallTimer_.cancel();
    probeTimer_.cancel();
    if (quic_) quic_->close();
}

// ordered_json keeps the keys in the order written here, where the plain json type would sort them
// by name.
std::string QuicDataChannel::helloText(const std::string& token, bool catalog) {
    return nlohmann::ordered_json{{"type", "hello"},   {"version", 2},      {"token", token},
                                  {"splitDNS", true}, {"catalog", catalog}, {"domainLimit", 256}}
        .dump();
}

std::shared_ptr<TunnelChannelOwner> QuicDataChannel::owner() const { return owner_.lock(); }

void QuicDataChannel::diagnostic(const std::string& line) {
    if (auto o = owner()) o->channelDiagnostic(line);
}

// Reports and leaves closed_ alone; the channel ends when close() is called.
void QuicDataChannel::fail(const Error& error) {
    if (closed_) return;
    if (auto o = owner()) o->channelFailed(error);
}

void QuicDataChannel::open() {
    if (closed_ || quic_) return;
    // A QUIC port and a token of the exact QUIC length are required here. The refusal comes before
    // quic_ is made, so activeParts() stays 0.
    if (!isDerCertificate(attempt_.certificate) || !isQuicToken(attempt_.token) || !attempt_.quicPort ||
        !plainName(attempt_.host) || (attempt_.serverName && !plainName(*attempt_.serverName))) {
        fail(OstaError::permanent(std::string(TransportText::badAccessConfiguration)));
        return;
    }
    quic_ = QuicChannel::create(serial_);
    // The connection is owned by the channel and keeps these callbacks, so a strong pointer in
    // them would form a cycle.
    const std::weak_ptr<QuicDataChannel> weak = shared_from_this();
    quic_->onHandshakeDone = [weak] {
        if (auto self = weak.lock(); self && !self->closed_) self->handshakeDone();
    };
    quic_->onStreamData = [weak](std::span<const std::uint8_t> bytes, bool fin) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        auto o = self->owner();
        if (!o) return;
        if (!bytes.empty()) o->channelReceived(bytes);
        // The owner may close the channel while it takes the last bytes, and then must not hear of
        // the stream's end.
        if (fin && !self->closed_) o->channelStreamEnded();
    };
    quic_->onDatagram = [weak](std::span<const std::uint8_t> datagram) {
        if (auto self = weak.lock(); self && !self->closed_) self->handleDatagram(datagram);
    };
    quic_->onIncomingStream = [weak](std::int64_t id) {
        if (auto self = weak.lock(); self && !self->closed_) self->incomingStream(id);
    };
    quic_->onClosed = [weak](const Error& error, std::optional<std::uint64_t> code) {
        if (auto self = weak.lock(); self && !self->closed_) self->closed(error, code);
    };

    const std::string serverName = attempt_.serverName.value_or(attempt_.host);
    QuicChannel::Parameters parameters;
    parameters.host = attempt_.host;
    parameters.port = *attempt_.quicPort;
    parameters.alpn = std::string(alpn);
    parameters.serverName = serverName;
    parameters.trust = attempt_.tlsCertificate ? TrustPolicy::systemWithKeyPin(serverName, *attempt_.tlsCertificate, attempt_.systemAnchors)
                                               : TrustPolicy::pinnedAnchor(attempt_.host, attempt_.certificate);
    quic_->start(std::move(parameters));
    // start() may already have reported a failure from inside the call, and the owner may have
    // closed the channel; arming the timer now would leave it running after close().
    if (closed_) return;
    diagnostic("QUIC group started: " + quic_->describe());
    handshakeTimer_ = serial_.postAfter(handshakeDeadline, [weak] {
        auto self = weak.lock();
        if (!self || self->closed_ || self->handshakeReady_) return;
        if (auto o = self->owner(); o && !o->channelWelcomed()) self->fail(message(TransportText::udpUnavailable));
    });
}

void QuicDataChannel::handshakeDone() {
    // Set besides cancelling the timer, so a deadline callback that still runs finds the handshake
    // done and does nothing.
    handshakeReady_ = true;
    handshakeTimer_.cancel();
    diagnostic("QUIC group state: ready");
    if (closed_) return;
    const std::weak_ptr<QuicDataChannel> weak = shared_from_this();
    // This second allowance starts at the end of the handshake and not at open(). The welcome does
    // not cancel the timer; the owner is asked when it comes due.
    welcomeTimer_ = serial_.postAfter(welcomeDeadline, [weak] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (auto o = self->owner(); o && !o->channelWelcomed()) self->fail(message(TransportText::quicNoWelcome));
    });
    if (!quic_->openControlStream()) {
        fail(message(TransportText::quicUnsupported));
        return;
    }
    // Must be set before the hello goes out below, because sendControl() refuses frames while it
    // is false.
    streamOpen_ = true;
    diagnostic("QUIC group ready; extracted control and datagram channels");
    if (closed_) return;
    if (!quic_->datagramsAvailable()) {
        fail(message(TransportText::quicNoDatagrams));
        return;
    }
    datagramsReady_ = true;
    diagnostic("QUIC datagram connection ready");
    if (closed_) return;
    diagnostic("QUIC control stream ready");
    if (closed_) return;
    auto o = owner();
    if (!o) return;
    sendControl(TunnelFrame::make(helloText(attempt_.token, o->wantsCatalogs())),
                [weak](const std::optional<Error>& error) {
                    if (auto self = weak.lock(); self && error) self->fail(*error);
                });
}

void QuicDataChannel::handleDatagram(std::span<const std::uint8_t> datagram) {
    auto o = owner();
    if (!o) return;
    // Comes before the datagram is examined, so an empty or unusable one also counts as a sign of
    // life from the node.
    o->channelHeard();
    if (closed_ || datagram.empty()) return;
    // Probes are answered even before the welcome. The copy keeps the nonce and the length; with
    // the queue full, enqueue() drops the answer and nobody is told.
    if (datagram[0] == probeType && isProbeSized(datagram)) {
        Bytes answer(datagram.begin(), datagram.end());
        answer[0] = probeAnswerType;
        enqueue(std::move(answer), nullptr);
        return;
    }
    // The order of the tests matters: the size check guarantees the 8 nonce bytes that std::equal
    // reads from offset 1, and pendingProbe_ is tested before it is dereferenced.
    if (datagram[0] == probeAnswerType && isProbeSized(datagram) && pendingProbe_ &&
        std::equal(pendingProbe_->begin(), pendingProbe_->end(), datagram.begin() + 1)) {
        pendingProbe_.reset();
        probeTimer_.cancel();
        o->channelProbeAnswered();
        return;
    }
    if (!o->channelWelcomed()) return;  // data before the welcome is dropped
    if (auto packet = codec_.decode(datagram, serial_.timers().uptime())) o->channelPacket(std::move(*packet));
}

void QuicDataChannel::incomingStream(std::int64_t id) {
    ++incomingStreams_;
    // Keeps the log short: streams 1, 2 and 3 are written, then 256, 512 and so on.
    if (incomingStreams_ < 4 || incomingStreams_ % 256 == 0) {
        diagnostic("QUIC incoming flow count=" + std::to_string(incomingStreams_) +
                   " datagram=false streamID=" + std::to_string(id));
    }
}

void QuicDataChannel::closed(const Error& error, std::optional<std::uint64_t> applicationCode) {
    // Stored before fail(), so an owner that calls finalError() from the failure report already
    // gets the answer that fits the code.
    applicationCode_ = applicationCode;
    diagnostic("QUIC group state: failed (" + error.text() + ")");
    fail(error);
}

std::optional<Error> QuicDataChannel::finalError() const {
    // An empty applicationCode_ does not equal the constant, so a connection closed without a code
    // goes on to the trust check.
    if (applicationCode_ == accessRefusedCode) return OstaError::permanent(std::string(TransportText::accessRefused));
    if (quic_) {
        if (auto decision = quic_->trustDecision(); decision && !decision->trusted) {
            return OstaError::permanent(std::string(TransportText::certificateRejected));
        }
    }
    return std::nullopt;
}

// Counts the connection, the control stream and the datagram path, so the result runs from 0 to 3
// and shows how far handshakeDone() has come.
std::int64_t QuicDataChannel::activeParts() const {
    if (!quic_ || closed_) return 0;
    return 1 + (streamOpen_ ? 1 : 0) + (datagramsReady_ ? 1 : 0);
}

void QuicDataChannel::close() {
    if (closed_) return;
    // Set before quic_->close(), so callbacks and completions that run from inside it return
    // early.
    closed_ = true;
    handshakeTimer_.cancel();
    welcomeTimer_.cancel();
    stallTimer_.cancel();
    probeTimer_.cancel();
    if (quic_) quic_->close();
    queue_.clear();
    pendingSendBytes_ = 0;
    // Together with closed_ this makes sent() return at once if the batch in flight completes
    // later, so the counters reset here are not touched again.
    sending_ = false;
    pendingProbe_.reset();
    // The datagrams in flight stay with their send's completion, which sees
    // the channel closed. Send calls waiting for room were queued without
    // error: they complete so, after close() returned; calls whose packets
    // were not all queued complete with the end.
    for (auto& completion : std::exchange(waitingSends_, {})) {
        serial_.post([completion = std::move(completion)] { completion(std::nullopt); });
    }
    for (auto& call : std::exchange(calls_, {})) {
        if (!call.completion) continue;
        serial_.post([completion = std::move(call.completion)] {
            completion(OstaError::message(std::string(TransportText::tunnelDisconnected)));
        });
    }
}

// Slows the caller down: the completion runs at once while the queued bytes are at or below
// resumeSendBytes, and otherwise waits for releaseWaitingSends(). A call also waits when others
// already do, so that it does not overtake them.
void QuicDataChannel::completeWhenRoom(Completion completion) {
    if (!completion) return;
    if (closed_ || (waitingSends_.empty() && pendingSendBytes_ <= resumeSendBytes)) {
        completion(std::nullopt);
        return;
    }
    waitingSends_.push_back(std::move(completion));
}

void QuicDataChannel::releaseWaitingSends() {
    if (waitingSends_.empty() || pendingSendBytes_ > resumeSendBytes) return;
    // The list is taken out first because a completion may send again and add to waitingSends_;
    // the new entry then waits for the next round instead of changing the list being walked.
    for (auto& completion : std::exchange(waitingSends_, {})) {
        completion(std::nullopt);
        if (closed_) return;
    }
}

void QuicDataChannel::sendControl(Bytes frame, Completion completion) {
    if (closed_ || !streamOpen_) {
        // The refusal is posted and not called directly, so the caller's completion does not run
        // while sendControl() is still on the stack.
        serial_.post([completion = std::move(completion)] {
            if (completion) completion(OstaError::message(std::string(TransportText::tunnelDisconnected)));
        });
        return;
    }
    quic_->streamSend(std::move(frame), std::move(completion));
}

// Queues a single datagram that is not an IP packet, a probe or an answer to one. The presence of
// a completion tells them apart: a probe has one and an answer has none.
bool QuicDataChannel::enqueue(Bytes datagram, Completion completion) {
    if (closed_ || !quic_) {
        if (completion) fail(message(TransportText::quicDatagramsUnavailable));
        return false;  // a probe answer is simply not sent
    }
    const auto size = static_cast<std::int64_t>(datagram.size());
    // The whole of maxSendBytes may be used here, while admitPacket() stops probeSize short of it.
    // A datagram without room is dropped and its completion does not run; a probe gets another
    // chance from the repeat timer.
    if (pendingSendBytes_ + size > static_cast<std::int64_t>(maxSendBytes)) return false;
    auto owned = std::make_shared<const Bytes>(std::move(datagram));
    Entry entry;
    // body points into the bytes that keep holds. Moving the shared_ptr on the next line does not
    // move the bytes, so the view stays valid.
    entry.body = *owned;
    entry.keep = std::move(owned);
    entry.completion = std::move(completion);
    pendingSendBytes_ += size;
    queue_.push_back(std::move(entry));
    pump();
    return true;
}

void QuicDataChannel::pump() {
    // One batch is in flight at a time; what is queued meanwhile waits for sent(), which calls
    // pump() again.
    if (closed_ || sending_ || queue_.empty() || !quic_) return;
    sending_ = true;
    auto flight = std::make_shared<InFlight>();
    const std::size_t count = std::min(queue_.size(), maxSendDatagrams);
    flight->entries.reserve(count);
    inFlightSize_ = 0;
    // The leading fragments of the packets (991 bytes of payload each) go
    // first, everything else after them in its order. The leading ones are
    // then all of one size, which the socket takes as one message and the
    // node's kernel hands over as one; the short last fragments share
    // packets, three to one; and a packet still completes at its last
    // fragment, so the packets arrive whole in the order they were sent.
    for (const bool leadingPass : {true, false}) {
        for (std::size_t i = 0; i < count; ++i) {
            auto& entry = queue_[i];
            // A leading fragment is data with reportLength 0. For fragments A1 A2 B1 B2 B3 the
            // first pass takes A1 B1 B2 and the second A2 B3. The second pass sees the moved-from
            // entries again and skips them by the same test, so a move must leave data and
            // reportLength unchanged.
            if ((entry.data && entry.reportLength == 0) != leadingPass) continue;
            inFlightSize_ += entry.size();
            flight->entries.push_back(std::move(entry));
        }
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<QuicChannel::DatagramPieces> pieces;
    pieces.reserve(count);
    // The pieces point into the entries and do not copy them. They are built after the last entry
    // has moved into flight, whose vector must not change from here on.
    for (const auto& entry : flight->entries) pieces.push_back({{entry.head.data(), entry.headSize}, entry.body});
    const std::uint64_t id = ++sendID_;
    const std::weak_ptr<QuicDataChannel> weak = shared_from_this();
    // Must be set before armStallCheck(), which computes the due time from it.
    inFlightSince_ = serial_.timers().uptime();
    armStallCheck();
    // The completion holds the datagrams' bytes until the socket took them.
    quic_->datagramSendBatch(std::move(pieces),
                             [weak, id, flight](std::span<const std::optional<Error>> results) {
                                 if (auto self = weak.lock()) self->sent(id, *flight, results);
                             });
}

void QuicDataChannel::sent(std::uint64_t sendID, const InFlight& flight, std::span<const std::optional<Error>> results) {
    // Drops a result that is not for the current send, by its number, or that arrives after
    // close() has reset the counters.
    if (closed_ || !sending_ || sendID != sendID_) return;
    // The room is freed and sending_ cleared before any completion runs, because a completion may
    // queue a datagram and so start the next pump(), which overwrites inFlightSize_.
    pendingSendBytes_ = std::max<std::int64_t>(0, pendingSendBytes_ - static_cast<std::int64_t>(inFlightSize_));
    sending_ = false;
    // The packets sent whole are reported together, once per send (each
    // report is a hop to the provider's queue), before anything that can end
    // the channel.
    std::int64_t sentBytes = 0;
    auto report = [&] {
        if (sentBytes == 0) return;
        // exchange() sets the sum to zero as it is handed over, so the final report() does not
        // count the same bytes twice.
        if (auto o = owner()) o->channelSent(std::exchange(sentBytes, 0));
    };
    for (std::size_t i = 0; i < flight.entries.size(); ++i) {
        const Entry& entry = flight.entries[i];
        const std::optional<Error> none;
        // An entry beyond the end of results is treated as sent without error.
        const std::optional<Error>& error = i < results.size() ? results[i] : none;
        if (entry.completion) {
            if (error) report();
            entry.completion(error);
        } else if (entry.data) {
            if (error) {
                report();
                fail(*error);
                return;
            }
            // The last fragment carries the length of the whole packet and the others carry 0. A
            // 1400-byte packet sent as 991 and 409 bytes thus adds 0 and then 1400, once its last
            // part is out.
            sentBytes += entry.reportLength;
        }
        if (closed_) return;
    }
    report();
    if (closed_) return;
    // Waiting packets are admitted before pump() so the next batch can be as full as possible.
    // Waiting completions come last, when pendingSendBytes_ already includes the newly admitted
    // packets.
    admitCalls();
    if (closed_) return;
    pump();
    if (closed_) return;
    releaseWaitingSends();
}

// One pending check covers every send: arming a timer per datagram would
// cost two timer system calls per packet. When the check comes due it fails
// the channel only if the send now in flight has waited the whole time, and
// otherwise waits out what is left of that send's allowance.
void QuicDataChannel::armStallCheck() {
    if (stallCheckArmed_) return;
    stallCheckArmed_ = true;
    // If the current send is 2 seconds old when a check comes due, the next one is set for
    // sendStallSeconds less 2. max() keeps the delay from going negative.
    const double due = std::max(0.0, inFlightSince_ + sendStallSeconds - serial_.timers().uptime());
    const std::weak_ptr<QuicDataChannel> weak = shared_from_this();
    stallTimer_ = serial_.postAfter(due, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the tests, since armStallCheck() returns at once while it is set. With no
        // send in flight the check simply ends, and the next pump() arms a new one.
        self->stallCheckArmed_ = false;
        if (self->closed_ || !self->sending_) return;
        if (self->serial_.timers().uptime() - self->inFlightSince_ >= sendStallSeconds) {
            self->fail(message(TransportText::quicSendStalled));
            return;
        }
        self->armStallCheck();
    });
}

void QuicDataChannel::startProbe() {
    if (closed_) return;
    Bytes nonce;
    try {
        nonce = secureRandomBytes(nonceSize);
    } catch (const Error&) {
        fail(message(TransportText::probeUnavailable));
        return;
    }
    // Replaces the nonce of an earlier probe, whose answer then no longer matches; its repeat
    // timer is cancelled below.
    pendingProbe_ = nonce;
    Bytes probe(probeSize, 0);
    probe[0] = probeType;
    std::copy(nonce.begin(), nonce.end(), probe.begin() + 1);
    const std::weak_ptr<QuicDataChannel> weak = shared_from_this();
    auto failOnError = [weak](const std::optional<Error>& error) {
        if (auto self = weak.lock(); self && error) self->fail(*error);
    };
    probeTimer_.cancel();
    enqueue(probe, failOnError);
    // A failed enqueue() may have led the owner to close the channel, and a timer started now
    // would outlive close().
    if (closed_) return;
    // Repeated every second until its answer comes (datagrams may be lost).
    probeTimer_ = serial_.repeating(probeRepeatSeconds, probeRepeatSeconds, [weak, nonce, probe, failOnError] {
        auto self = weak.lock();
        // Stops repeating once the answer has cleared pendingProbe_ or a newer probe has put its
        // own nonce there.
        if (!self || self->closed_ || self->pendingProbe_ != nonce) return;
        self->enqueue(probe, failOnError);
    });
}

void QuicDataChannel::addCall(Call call) {
    calls_.push_back(std::move(call));
    admitCalls();
    if (closed_) return;
    // admitCalls() fills the queue without sending, so the fragments of the whole call can leave
    // in one batch.
    pump();
}

bool QuicDataChannel::admitPacket(Call& call, std::span<const std::uint8_t> packet) {
    // Rounds up to whole fragments: with 991 bytes of payload each, 991 bytes give (991 + 990) /
    // 991 = 1, and 1400 bytes give 2390 / 991 = 2.
    const std::size_t fragments = (packet.size() + QUICPacketCodec::maxPayload - 1) / QUICPacketCodec::maxPayload;
    const auto needed = static_cast<std::int64_t>(packet.size() + fragments * QUICPacketCodec::headerSize);
    // Room for one probe or answer stays free, so pings still get through
    // while the packet loop keeps the queue full.
    if (pendingSendBytes_ + needed > static_cast<std::int64_t>(maxSendBytes - probeSize)) return false;
    // Split after the room check and before anything is queued, so a packet is queued with all its
    // fragments or not at all, even when split() throws.
    const auto split = codec_.split(packet);  // throws for a packet that is no IP packet
    for (std::size_t i = 0; i < split.count; ++i) {
        const auto& fragment = split.items[i];
        Entry entry;
        entry.head = fragment.header;
        entry.headSize = static_cast<std::uint8_t>(fragment.header.size());
        entry.body = fragment.payload;
        // Each fragment shares ownership of the call's buffer, because body points into it and the
        // call may be gone before the fragment is sent.
        entry.keep = call.keep;
        entry.data = true;
        if (i + 1 == split.count) entry.reportLength = static_cast<std::int64_t>(packet.size());
        pendingSendBytes_ += static_cast<std::int64_t>(entry.size());
        queue_.push_back(std::move(entry));
    }
    return true;
}

void QuicDataChannel::admitCalls() {
    // A completion run from here may send the next call: it waits in line.
    if (admitting_) return;
    admitting_ = true;
    while (!calls_.empty() && !closed_) {
        if (!quic_) {
            admitting_ = false;
            fail(message(TransportText::quicDatagramsUnavailable));
            return;
        }
        Call& call = calls_.front();
        bool waiting = false;
        std::optional<Error> error;
        // call.next and call.total live in the call, so one that stopped for lack of room
        // continues at the same packet when sent() calls admitCalls() again.
        while (call.next < call.packets.size()) {
            const auto packet = call.packets[call.next];
            if (packet.size() > maxPacketSize) {
                ++call.next;
                continue;
            }
            // Limits the payload of a single call over its whole life, however often it had to
            // wait; the room in the queue is a separate test in admitPacket().
            if (call.total + packet.size() > maxSendBytes) break;  // this and the rest are dropped
            try {
                if (!admitPacket(call, packet)) {
                    waiting = true;
                    break;
                }
            } catch (const Error& bad) {
                error = bad;  // the rest of the call is dropped
                break;
            }
            call.total += packet.size();
            ++call.next;
        }
        // The call stays at the front with its completion, and the calls behind it wait too, which
        // keeps the packets in order.
        if (waiting) break;
        // The completion is moved out and the call removed before it runs, because it may add a
        // call or close the channel, and both change calls_.
        Completion completion = std::move(call.completion);
        calls_.pop_front();
        if (error) {
            if (completion) completion(*error);
        } else {
            completeWhenRoom(std::move(completion));
        }
    }
    admitting_ = false;
}

void QuicDataChannel::sendPackets(std::vector<Bytes> packets, Completion completion) {
    // The packets move into a shared vector that the fragments point into, so their bytes are not
    // copied and must stay unchanged, hence const.
    const auto held = std::make_shared<const std::vector<Bytes>>(std::move(packets));
    Call call;
    call.packets.assign(held->begin(), held->end());
    call.keep = held;
    call.completion = std::move(completion);
    addCall(std::move(call));
}

void QuicDataChannel::sendBatch(TunnelPacketBatch batch, Completion completion) {
    // The fragments point into the batch's one buffer, kept until sent.
    const auto held = std::make_shared<const TunnelPacketBatch>(std::move(batch));
    Call call;
    call.packets.reserve(held->count());
    held->forEach([&](std::span<const std::uint8_t> packet) { call.packets.push_back(packet); });
    call.keep = held;
    call.completion = std::move(completion);
    addCall(std::move(call));
}

}  // namespace qm
