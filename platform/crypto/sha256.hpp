#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.hpp"

namespace qm {

// The SHA-256 digest (32 bytes) of the data.
Bytes sha256(const std::uint8_t* data, std::size_t size);
inline Bytes sha256(const Bytes& data) { return sha256(data.data(), data.size()); }
Bytes sha256(std::string_view text);

// One text per byte of `digest`, in byte order, each the byte as two lower-case
// hexadecimal digits ("%02x"). Pure; any length is accepted.
std::vector<std::string> sha256DigestHex(const Bytes& digest);

// The digit pairs joined without separator: the 64-character lower-case form of a
// SHA-256 digest when given `sha256DigestHex` of it.
std::string joinHex(const std::vector<std::string>& pairs);

// The 64-character lower-case hexadecimal SHA-256 of the data.
inline std::string sha256Hex(const Bytes& data) { return joinHex(sha256DigestHex(sha256(data))); }
inline std::string sha256Hex(std::string_view text) { return joinHex(sha256DigestHex(sha256(text))); }

}  // namespace qm
