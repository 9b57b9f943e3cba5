/*
 * Holds an Ed25519 public key and checks signatures with it through OpenSSL. A signature that does
 * not match gives false, while a wrong key size or a failed OpenSSL setup throws.
 */
#include "platform/crypto/ed25519.hpp"

#include <openssl/evp.h>

#include "platform/crypto/crypto_error.hpp"

namespace qm {

Ed25519PublicKey Ed25519PublicKey::fromRaw(const Bytes& raw) {
    if (raw.size() != 32) throw CryptoError::incorrectKeySize();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (!key) throw CryptoError::internal("Ed25519 key could not be made");
    // The shared pointer carries EVP_PKEY_free, so the key is freed with its last owner.
    return Ed25519PublicKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

bool Ed25519PublicKey::isValidSignature(const Bytes& signature, const std::uint8_t* data,
                                        std::size_t size) const {
    if (signature.size() != 64) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) throw CryptoError::internal("Ed25519 context could not be made");
    // No digest is named because Ed25519 does its own hashing and OpenSSL expects null here.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
        throw CryptoError::internal("Ed25519 verification could not start");
    }
    // Gives an empty message a valid address even if `data` is null.
    static const std::uint8_t empty = 0;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), size ? data : &empty, size) == 1;
}

}  // namespace qm
