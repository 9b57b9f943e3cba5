/*
 * Hashes bytes or text with one OpenSSL call and turns digests into hexadecimal, first as one pair
 * per byte, then joined.
 */
#include "platform/crypto/sha256.hpp"

#include <openssl/evp.h>

#include "platform/crypto/crypto_error.hpp"

namespace qm {

Bytes sha256(const std::uint8_t* data, std::size_t size) {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw CryptoError::internal("SHA-256 failed");
    }
    return digest;
}

Bytes sha256(std::string_view text) {
    return sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::vector<std::string> sha256DigestHex(const Bytes& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> pairs;
    pairs.reserve(digest.size());
    for (std::uint8_t byte : digest) {
        // The high four bits come first: 0x4f picks digits 4 and 15, giving "4f".
        pairs.push_back(std::string{digits[byte >> 4], digits[byte & 0x0f]});
    }
    return pairs;
}

std::string joinHex(const std::vector<std::string>& pairs) {
    std::string out;
    // The reserve assumes two digits per pair; texts of another length still join correctly.
    out.reserve(pairs.size() * 2);
    for (const auto& pair : pairs) out += pair;
    return out;
}

}  // namespace qm
