/*
 * Encrypts and decrypts byte strings with OpenSSL's EVP interface. seal puts the nonce in front of
 * the ciphertext and the tag behind it, and open cuts the same layout apart by the fixed sizes.
 * Both check the key length first, because OpenSSL gets only a raw pointer to the key, and the
 * context is freed by its owner even when an error is thrown.
 */
#include "platform/crypto/aes_gcm.hpp"

#include <memory>

#include <openssl/evp.h>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/secure_random.hpp"

namespace qm::aesgcm {
namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

Context newContext() {
    Context context(EVP_CIPHER_CTX_new());
    if (!context) throw CryptoError::internal("EVP_CIPHER_CTX_new");
    return context;
}

void checkKey(const Bytes& key) {
    if (key.size() != keySize) throw CryptoError::incorrectKeySize();
}

}  // namespace

Bytes seal(const Bytes& key, const Bytes& plaintext, const Bytes& associated) {
    checkKey(key);
    Bytes out = secureRandomBytes(nonceSize);
    // Growing the buffer keeps the nonce in its first 12 bytes. A 100-byte plaintext gives 12 +
    // 100 + 16 = 128 bytes, with the tag at offset 112.
    out.resize(nonceSize + plaintext.size() + tagSize);
    auto context = newContext();
    int length = 0;
    // The first failing call stops the chain. The order matters: key and nonce, then associated
    // data (marked by the null output pointer), then the text, and the tag only after the final
    // step. No nonce length is set because 12 bytes is OpenSSL's default for GCM.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
        (!associated.empty() &&
         EVP_EncryptUpdate(context.get(), nullptr, &length, associated.data(), static_cast<int>(associated.size())) != 1) ||
        (!plaintext.empty() && EVP_EncryptUpdate(context.get(), out.data() + nonceSize, &length, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), out.data() + nonceSize + plaintext.size(), &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                            out.data() + nonceSize + plaintext.size()) != 1) {
        throw CryptoError::internal("AES-GCM encryption");
    }
    return out;
}

std::optional<Bytes> open(const Bytes& key, const Bytes& sealed, const Bytes& associated) {
    checkKey(key);
    // The shortest valid input is 28 bytes, an empty plaintext; the test also keeps the
    // subtraction below from wrapping around.
    if (sealed.size() < nonceSize + tagSize) return std::nullopt;
    const std::size_t textSize = sealed.size() - nonceSize - tagSize;
    Bytes plaintext(textSize);
    // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is copied out of the const input.
    Bytes tag(sealed.end() - tagSize, sealed.end());
    auto context = newContext();
    int length = 0;
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
        (!associated.empty() &&
         EVP_DecryptUpdate(context.get(), nullptr, &length, associated.data(), static_cast<int>(associated.size())) != 1) ||
        (textSize > 0 && EVP_DecryptUpdate(context.get(), plaintext.data(), &length, sealed.data() + nonceSize,
                                           static_cast<int>(textSize)) != 1) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
        throw CryptoError::internal("AES-GCM decryption");
    }
    // Only the tag check may fail here: a changed byte, key or associated data.
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + textSize, &length) != 1) return std::nullopt;
    return plaintext;
}

}  // namespace qm::aesgcm
