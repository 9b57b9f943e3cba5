#pragma once

// Reads the daemon socket's byte stream into messages, without I/O: bytes go
// in with append(), messages come out of next(). A length over the limit is a
// failure as soon as the 4-byte header is in, before any of the body is kept.
// Message bodies are read with json::parse.

#include <cstddef>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"

namespace qm {

class TunnelHostStreamParser {
public:
    struct NeedMore {};
    struct Message {
        nlohmann::ordered_json json;
    };
    // The stream cannot go on: the owner closes the connection.
    struct Failure {
        Error error;
    };
    using Item = std::variant<NeedMore, Message, Failure>;

    explicit TunnelHostStreamParser(std::size_t maxSize = tunnelhost::maxMessageSize) : maxSize_(maxSize) {}

    void append(std::span<const std::uint8_t> bytes);
    Item next();

    // Bytes received but not yet handed out.
    std::size_t buffered() const noexcept { return buffer_.size() - offset_; }
    // Memory the parser holds for them: a message's room is taken once its
    // length is known, and a large room is let go once its message is out.
    std::size_t held() const noexcept { return buffer_.capacity(); }
    // True while part of a message is buffered (a peer that leaves now
    // leaves a message unfinished).
    bool midMessage() const noexcept { return buffered() > 0; }

private:
    std::size_t maxSize_;
    Bytes buffer_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

}  // namespace qm
