#pragma once

// AES-256-GCM: authenticated encryption of small records under a 32-byte key.

#include <cstddef>
#include <optional>

#include "platform/core/bytes.hpp"

namespace qm::aesgcm {

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;

// `plaintext` encrypted under `key` (keySize bytes) with a fresh random nonce
// and bound to `associated` (authenticated, not stored): nonce, ciphertext
// and tag, in that order. Throws CryptoError::incorrectKeySize() for a key of
// another length.
Bytes seal(const Bytes& key, const Bytes& plaintext, const Bytes& associated);

// The plaintext of what seal() made with the same key and associated data;
// none when anything differs (another key, other associated data, a changed
// or cut byte). Throws CryptoError::incorrectKeySize() for a key of another
// length.
std::optional<Bytes> open(const Bytes& key, const Bytes& sealed, const Bytes& associated);

}  // namespace qm::aesgcm
