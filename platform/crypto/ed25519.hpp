#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/bytes.hpp"

struct evp_pkey_st;

namespace qm {

// An Ed25519 public key made from its raw 32 bytes.
class Ed25519PublicKey {
public:
    // Throws CryptoError::incorrectKeySize() when `raw` is not 32 bytes long; that
    // error is distinct from a signature that does not verify.
    static Ed25519PublicKey fromRaw(const Bytes& raw);

    // True when `signature` is a valid Ed25519 signature of exactly these bytes.
    // A signature of the wrong length is simply not valid.
    bool isValidSignature(const Bytes& signature, const std::uint8_t* data, std::size_t size) const;
    bool isValidSignature(const Bytes& signature, const Bytes& data) const {
        return isValidSignature(signature, data.data(), data.size());
    }

private:
    explicit Ed25519PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
    std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace qm
