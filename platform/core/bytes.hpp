#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A byte string. In JSON it is always standard Base64 text with padding.
using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string toString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace base64 {
std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }
inline std::string encode(std::string_view text) {
    return encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
// Strict: the standard alphabet, padding required, no whitespace.
std::optional<Bytes> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding.
std::string encodeURL(const std::uint8_t* data, std::size_t size);
inline std::string encodeURL(const Bytes& bytes) { return encodeURL(bytes.data(), bytes.size()); }
// Accepts the URL-safe alphabet without padding (a length of 1 mod 4 is refused).
std::optional<Bytes> decodeURL(std::string_view text);
}  // namespace base64

}  // namespace qm
