/*
 * Computes an HMAC-SHA256 code with one OpenSSL call, throwing an internal CryptoError when the
 * call fails or reports a length other than 32.
 */
#include "platform/crypto/hmac_sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/crypto_error.hpp"

namespace qm {

Bytes hmacSHA256(const Bytes& key, const Bytes& message) {
    Bytes code(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // HMAC() takes a non-null key pointer even for an empty key.
    static const unsigned char emptyKey = 0;
    const unsigned char* keyData = key.empty() ? &emptyKey : key.data();
    if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), message.data(), message.size(),
             code.data(), &length) == nullptr ||
        length != 32) {
        throw CryptoError::internal("HMAC-SHA256 failed");
    }
    // The buffer was sized for OpenSSL's largest digest, so it shrinks to the 32 bytes written.
    code.resize(length);
    return code;
}

}  // namespace qm
