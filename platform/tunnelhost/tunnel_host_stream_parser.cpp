#include "platform/tunnelhost/tunnel_host_stream_parser.hpp"

#include <string_view>

namespace qm {

void TunnelHostStreamParser::append(std::span<const std::uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

TunnelHostStreamParser::Item TunnelHostStreamParser::next() {
    if (failed_) return Failure{tunnelhost::hostError(tunnelhost::HostErrorCode::badRequest)};
    if (buffered() < 4) return NeedMore{};
    const std::uint8_t* head = buffer_.data() + offset_;
    const std::size_t size = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                             (std::size_t{head[2]} << 8) | std::size_t{head[3]};
    if (size > maxSize_) {
        failed_ = true;
        buffer_.clear();
        offset_ = 0;
        return Failure{tunnelhost::hostError(tunnelhost::HostErrorCode::messageTooLarge)};
    }
    if (size == 0) {
        failed_ = true;
        return Failure{tunnelhost::hostError(tunnelhost::HostErrorCode::badRequest)};
    }
    if (buffered() - 4 < size) return NeedMore{};
    std::string_view text(reinterpret_cast<const char*>(head + 4), size);
    offset_ += 4 + size;
    try {
        return Message{tunnelhost::parseMessage(text)};
    } catch (const Error& error) {
        failed_ = true;
        return Failure{error};
    }
}

}  // namespace qm
