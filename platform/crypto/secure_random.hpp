#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/core/bytes.hpp"

namespace qm {

// Bytes from the system's cryptographically secure random source. Throws
// CryptoError::randomUnavailable() when none can be had.
Bytes secureRandomBytes(std::size_t count);
void fillSecureRandom(std::span<std::uint8_t> out);

}  // namespace qm
