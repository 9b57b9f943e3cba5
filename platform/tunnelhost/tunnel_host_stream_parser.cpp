/*
 * Cuts a byte stream that arrives in pieces of any size into length-prefixed JSON messages. append
 * adds bytes at the end of the buffer and next takes one message from the read offset, so the
 * owner calls next repeatedly until it gets NeedMore. Bytes already read stay in front of the
 * offset until the next append or until the buffer is drained. A failure is final: later bytes are
 * ignored and later calls report badRequest.
 */
#include "platform/tunnelhost/tunnel_host_stream_parser.hpp"

#include <algorithm>
#include <string_view>

namespace qm {

namespace {
// Room above this is given back once the parser is empty.
constexpr std::size_t keptRoom = 64 * 1024;

// Needs four readable bytes at head; 00 00 01 2C gives 300. Each byte is widened before its shift,
// so a high first byte cannot reach the sign bit of an int.
std::size_t declaredSize(const std::uint8_t* head) {
    return (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) |
           std::size_t{head[3]};
}
}  // namespace

void TunnelHostStreamParser::append(std::span<const std::uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    // Removing the bytes already read puts the next header at index 0, where the size lookup below
    // expects it.
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    if (buffer_.empty() && buffer_.capacity() > keptRoom) Bytes().swap(buffer_);
    // With the length known, the message's room is taken once, so a large
    // message neither moves as it grows nor holds twice its size.
    const std::size_t total = buffer_.size() + bytes.size();
    if (buffer_.size() >= 4 && total > buffer_.capacity()) {
        const std::size_t declared = declaredSize(buffer_.data());
        // A size over the limit reserves nothing, since next will refuse it. With 65,536 bytes in
        // all and a declared 100,000, room for 100,004 is taken; the total wins when the bytes
        // reach into a following message.
        if (declared <= maxSize_) buffer_.reserve(std::max(total, 4 + declared));
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

TunnelHostStreamParser::Item TunnelHostStreamParser::next() {
    if (failed_) return Failure{tunnelhost::hostError(tunnelhost::HostErrorCode::badRequest)};
    if (buffered() < 4) return NeedMore{};
    const std::uint8_t* head = buffer_.data() + offset_;
    const std::size_t size = declaredSize(head);
    if (size > maxSize_) {
        failed_ = true;
        Bytes().swap(buffer_);
        offset_ = 0;
        return Failure{tunnelhost::hostError(tunnelhost::HostErrorCode::messageTooLarge)};
    }
    // An empty body cannot be a JSON object, so a zero length ends the stream.
    if (size == 0) {
        failed_ = true;
        return Failure{tunnelhost::hostError(tunnelhost::HostErrorCode::badRequest)};
    }
    // The subtraction cannot wrap, because fewer than four bytes already returned above.
    if (buffered() - 4 < size) return NeedMore{};
    // The view points into the buffer, so the text must be parsed before the buffer is cleared or
    // released below.
    std::string_view text(reinterpret_cast<const char*>(head + 4), size);
    Message message;
    try {
        message.json = tunnelhost::parseMessage(text);
    } catch (const Error& error) {
        failed_ = true;
        return Failure{error};
    }
    offset_ += 4 + size;
    if (offset_ == buffer_.size()) {
        if (buffer_.capacity() > keptRoom) {
            Bytes().swap(buffer_);
        } else {
            buffer_.clear();
        }
        offset_ = 0;
    }
    return message;
}

}  // namespace qm
