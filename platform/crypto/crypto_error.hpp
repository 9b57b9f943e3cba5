#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace qm {

// Failures of the cryptographic primitives (OpenSSL underneath).
namespace CryptoError {

inline constexpr std::string_view domain = "com.quillmere.crypto";
// A raw key of the wrong length (an Ed25519 public key is 32 bytes).
inline constexpr std::int64_t incorrectKeySizeCode = 1;
// The system's random source gave no bytes.
inline constexpr std::int64_t randomUnavailableCode = 2;
// OpenSSL refused an operation that should not fail (out of memory and the like).
inline constexpr std::int64_t internalCode = 3;

Error incorrectKeySize();
Error randomUnavailable();
Error internal(std::string what);

bool isIncorrectKeySize(const Error& error) noexcept;

}  // namespace CryptoError
}  // namespace qm
