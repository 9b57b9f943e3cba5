/*
 * Cuts a byte stream into items by moving a read offset through one buffer. After append(), the
 * owner calls next() until it returns NeedMore or a Failure. The phase goes from upgrade answer to
 * welcome to frames, and turns back only through reset(). In the frames phase a payload starting
 * with '{' is decoded as a JSON control message, and any other non-empty one comes out as a
 * packet. takePackets() works on the same offset and stops wherever next() has to decide.
 */
#include "tunnel/transport/tunnel_stream_parser.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/core/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"
#include "tunnel/transport/tunnel_control.hpp"
#include "tunnel/transport/tunnel_frame.hpp"

namespace qm {
namespace {

constexpr std::string_view answerEnd = "\r\n\r\n";

// The size test comes first, so memcmp never reads past a short header.
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Error badControlUpdate() { return OstaError::permanent(std::string(TransportText::badControlUpdate)); }

}  // namespace

void TunnelStreamParser::append(std::span<const std::uint8_t> bytes) {
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        answerScan_ = 0;
        offset_ = 0;
    } else if (offset_ > 0) {
        // Keep only the unparsed rest (at most one partial frame or header).
        const std::size_t rest = buffer_.size() - offset_;
        std::memmove(buffer_.data(), buffer_.data() + offset_, rest);
        buffer_.resize(rest);
        // The scan position shifts with the bytes: 120 with an offset of 100 becomes 20, and one
        // below the offset becomes 0 instead of wrapping.
        answerScan_ -= std::min(answerScan_, offset_);
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void TunnelStreamParser::reset(Phase phase) {
    phase_ = phase;
    buffer_.clear();
    offset_ = 0;
    answerScan_ = 0;
}

TunnelStreamParser::Item TunnelStreamParser::readAnswer() {
    const auto* begin = buffer_.data() + offset_;
    const auto* end = buffer_.data() + buffer_.size();
    // Resume where the last search stopped, minus the bytes a terminator
    // split across deliveries may have started in.
    const std::size_t scanFrom = std::max(offset_, answerScan_ > 3 ? answerScan_ - 3 : 0);
    // With 100 bytes already searched the scan resumes at 97, so a terminator whose first three
    // bytes ended the last delivery is still found.
    const auto* found = std::search(static_cast<const std::uint8_t*>(buffer_.data() + scanFrom), end, answerEnd.begin(), answerEnd.end());
    if (found == end) {
        answerScan_ = buffer_.size();
        // Without this limit a peer that never ends its header would make the buffer grow with
        // each delivery.
        if (buffered() > maxAnswerHeader) return Failure{OstaError::message(std::string(TransportText::badServerAnswer))};
        return NeedMore{};
    }
    const std::span<const std::uint8_t> header(begin, static_cast<std::size_t>(found - begin));
    if (startsWith(header, "HTTP/1.1 101 ")) {
        // Bytes after the blank line stay in the buffer, as they already belong to the welcome
        // frame.
        offset_ += header.size() + answerEnd.size();
        phase_ = Phase::welcome;
        return NeedMore{};  // the caller goes on with the frames at once
    }
    // The kind of error matters to the transport: its fail() tries no fallback after an exhausted
    // or permanent one, but may after the plain message below.
    if (startsWith(header, "HTTP/1.1 402 ")) return Failure{OstaError::trafficExhausted()};
    if (startsWith(header, "HTTP/1.1 401 ") || startsWith(header, "HTTP/1.1 403 ")) {
        return Failure{OstaError::permanent(std::string(TransportText::accessRefused))};
    }
    return Failure{OstaError::message(std::string(TransportText::serverUnavailable))};
}

TunnelStreamParser::Item TunnelStreamParser::next(const Options& options) {
    if (phase_ == Phase::answer) {
        Item answer = readAnswer();
        // Only the phase tells success here, since readAnswer() returns NeedMore both for a
        // partial header and for an accepted one.
        if (phase_ == Phase::answer) return answer;
    }
    for (;;) {
        if (buffered() < TunnelFrame::headerSize) return NeedMore{};
        const std::uint32_t length = TunnelFrame::readLength(buffer_.data() + offset_);
        // Checked before waiting for the payload, so an oversized length never makes the buffer
        // collect that many bytes.
        if (length > TunnelFrame::maxPayload) {
            return Failure{OstaError::message(std::string(TransportText::frameTooLarge))};
        }
        if (buffered() < TunnelFrame::headerSize + length) return NeedMore{};
        const std::span<const std::uint8_t> payload(buffer_.data() + offset_ + TunnelFrame::headerSize, length);
        offset_ += TunnelFrame::headerSize + length;

        if (phase_ == Phase::welcome) {
            try {
                auto welcome = json::decodeText<TunnelWelcome>(asText(payload));
                // validate() throws as well, so the phase moves on only after a welcome that
                // passed.
                welcome.validate(options.now);
                phase_ = Phase::frames;
                return Welcome{std::move(welcome)};
            } catch (const Error& error) {
                return Failure{error};
            }
        }
        if (payload.empty()) continue;
        // An IPv4 or IPv6 packet starts with the version in its high four bits (0x4_ or 0x6_),
        // while '{' is 0x7B, so one byte tells the two apart.
        if (payload[0] != '{') return Packet{payload};
        Item control = readControl(payload, options);
        if (std::holds_alternative<NeedMore>(control)) continue;  // a message nobody asked for
        return control;
    }
}

void TunnelStreamParser::takePackets(std::vector<std::span<const std::uint8_t>>& packets) {
    // Until the welcome is read a frame has to go through next(), which decodes it as the welcome.
    if (phase_ != Phase::frames) return;
    while (buffered() >= TunnelFrame::headerSize) {
        const std::uint32_t length = TunnelFrame::readLength(buffer_.data() + offset_);
        // Too long, not whole yet, or a control message: next() decides.
        if (length > TunnelFrame::maxPayload || buffered() < TunnelFrame::headerSize + length) return;
        const std::uint8_t* payload = buffer_.data() + offset_ + TunnelFrame::headerSize;
        if (length > 0 && payload[0] == '{') return;
        offset_ += TunnelFrame::headerSize + length;
        if (length > 0) packets.emplace_back(payload, length);
    }
}

TunnelStreamParser::Item TunnelStreamParser::readControl(std::span<const std::uint8_t> payload,
                                                         const Options& options) {
    json::Json object;
    TunnelTransportControl control;
    try {
        object = json::parse(asText(payload));
        control = json::decode<TunnelTransportControl>(object);
    } catch (const Error&) {
        return Failure{badControlUpdate()};
    }

    if (control.type == "access_error" && control.code == "traffic_exhausted") {
        return Failure{OstaError::trafficExhausted()};
    }
    if (control.type == "pong") return Pong{std::move(control.nonce)};
    if (control.type == "catalog") {
        try {
            const auto message = json::decode<TunnelTransportMessage>(object);
            if (!options.wantsCatalog) return NeedMore{};
            return Catalog{json::encodeBytes(message.catalog)};
        } catch (const Error&) {
            return Failure{badControlUpdate()};
        }
    }
    // Any type not handled above lands here; when policies are wanted, one other than "policy" is
    // refused by the decoder and becomes a Failure.
    if (!options.wantsPolicy) return NeedMore{};
    try {
        return Policy{TunnelPolicyUpdate::decode(object, options.now)};
    } catch (const Error&) {
        return Failure{badControlUpdate()};
    }
}

}  // namespace qm
