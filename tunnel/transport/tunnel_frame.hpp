#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"

// The frame of the tunnel stream, in both directions: a 4-byte big-endian
// payload length followed by the payload.
namespace qm::TunnelFrame {

inline constexpr std::size_t headerSize = 4;
// The longest payload a receiver accepts.
inline constexpr std::size_t maxPayload = 32768;

inline void appendHeader(Bytes& out, std::size_t length) {
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

// Appends one frame carrying `payload` to `out`.
inline void append(Bytes& out, std::span<const std::uint8_t> payload) {
    appendHeader(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

inline Bytes make(std::span<const std::uint8_t> payload) {
    Bytes out;
    out.reserve(headerSize + payload.size());
    append(out, payload);
    return out;
}

inline Bytes make(std::string_view text) {
    return make(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::uint32_t readLength(const std::uint8_t* header) {
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
           std::uint32_t{header[3]};
}

// The control messages the device sends, byte for byte.
inline std::string pingText(std::string_view nonce) {
    return std::string(R"({"type":"ping","nonce":")") + std::string(nonce) + "\"}";
}
inline std::string policyAckText(std::uint64_t revision) {
    return std::string(R"({"type":"policyAck","revision":)") + std::to_string(revision) + "}";
}

}  // namespace qm::TunnelFrame
