/*
 * Checks signature verification with freshly generated key pairs, and the error for raw public
 * keys of a wrong length.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.hpp"
#include "platform/crypto/ed25519.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm {
namespace {

TEST(Ed25519, VerifiesExactlyTheSignedBytesUnderTheRightKey) {
    const auto keys = test::Ed25519KeyPair::generate();
    const auto other = test::Ed25519KeyPair::generate();
    const Bytes message = toBytes("{\"version\":1}");
    const Bytes signature = keys.sign(message);
    const auto key = Ed25519PublicKey::fromRaw(keys.publicKey);

    EXPECT_TRUE(key.isValidSignature(signature, message));
    // The JSON means the same, but one added space changes the signed bytes.
    EXPECT_FALSE(key.isValidSignature(signature, toBytes("{\"version\": 1}")));
    EXPECT_FALSE(Ed25519PublicKey::fromRaw(other.publicKey).isValidSignature(signature, message));
    Bytes flipped = signature;
    flipped[10] ^= 1;
    EXPECT_FALSE(key.isValidSignature(flipped, message));
    // One byte short: a signature of the wrong length gives false, not an exception.
    EXPECT_FALSE(key.isValidSignature(Bytes(signature.begin(), signature.end() - 1), message));
    EXPECT_FALSE(key.isValidSignature({}, message));
    EXPECT_TRUE(key.isValidSignature(keys.sign(Bytes{}), Bytes{}));
}

TEST(Ed25519, AKeyOfTheWrongLengthIsItsOwnError) {
    // An Ed25519 public key has 32 bytes, so 31 and 33 sit on either side of the only valid
    // length.
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        try {
            Ed25519PublicKey::fromRaw(Bytes(size, 7));
            ADD_FAILURE() << size;
        } catch (const Error& error) {
            EXPECT_TRUE(CryptoError::isIncorrectKeySize(error)) << size;
        }
    }
}

}  // namespace
}  // namespace qm
