/*
 * Checks SHA-256 and HMAC-SHA-256 against known results, the two hex forms of a digest, and the
 * length and freshness of random bytes.
 */
#include <gtest/gtest.h>

#include "platform/crypto/hmac_sha256.hpp"
#include "platform/crypto/secure_random.hpp"
#include "platform/crypto/sha256.hpp"

namespace qm {
namespace {

TEST(Sha256, KnownDigestsInBothHexForms) {
    const auto digest = sha256(std::string_view("abc"));
    const auto pairs = sha256DigestHex(digest);
    // ASSERT stops the test here, since front() and pairs[3] below need the elements to exist.
    ASSERT_EQ(pairs.size(), 32u);
    EXPECT_EQ(pairs.front(), "ba");
    EXPECT_EQ(pairs[3], "bf");
    EXPECT_EQ(joinHex(pairs), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Every byte gets two digits, leading zero included.
    EXPECT_EQ(sha256DigestHex(Bytes{0x00, 0x0a, 0xff}), (std::vector<std::string>{"00", "0a", "ff"}));
}

TEST(HmacSha256, KnownCodes) {
    // RFC 4231, test case 2.
    EXPECT_EQ(joinHex(sha256DigestHex(hmacSHA256(toBytes("Jefe"), toBytes("what do ya want for nothing?")))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key and an empty message are valid input and still give a full 32-byte code.
    EXPECT_EQ(hmacSHA256({}, {}).size(), 32u);
}

TEST(SecureRandom, GivesFreshBytesOfTheAskedLength) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const auto a = secureRandomBytes(32);
    const auto b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality means repeated
    // output.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm
