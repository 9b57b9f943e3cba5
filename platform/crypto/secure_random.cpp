/*
 * Fills buffers from OpenSSL's generator and throws on the first refusal; an empty request returns
 * without asking it.
 */
#include "platform/crypto/secure_random.hpp"

#include <climits>

#include <openssl/rand.h>

#include "platform/crypto/crypto_error.hpp"

namespace qm {

void fillSecureRandom(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int count, so a larger span is filled in pieces.
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) throw CryptoError::randomUnavailable();
        out = out.subspan(chunk);
    }
}

Bytes secureRandomBytes(std::size_t count) {
    Bytes bytes(count);
    fillSecureRandom(bytes);
    return bytes;
}

}  // namespace qm
