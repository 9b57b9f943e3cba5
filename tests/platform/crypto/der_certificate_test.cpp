/*
 * Checks that isDerCertificate accepts the bytes of one whole certificate and refuses input that
 * is empty, cut short, extended, damaged or in PEM form.
 */
#include <gtest/gtest.h>

#include "platform/crypto/der_certificate.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm {
namespace {

TEST(DerCertificate, AcceptsExactlyOneCertificate) {
    const auto certificate = test::makeSelfSigned({}).der;
    EXPECT_TRUE(isDerCertificate(certificate));

    Bytes trailing = certificate;
    trailing.push_back(0);
    Bytes twice = certificate;
    // Both halves are valid, so a check that stopped after the first certificate would accept
    // this.
    twice.insert(twice.end(), certificate.begin(), certificate.end());
    Bytes truncated(certificate.begin(), certificate.end() - 1);
    Bytes corrupted = certificate;
    corrupted[1] ^= 0x7f;  // the outer length
    const Bytes pem = toBytes(test::makeSelfSigned({}).certificatePem);
    for (const Bytes& bad : {Bytes{}, trailing, twice, truncated, corrupted, pem, Bytes(200, 0x30)}) {
        EXPECT_FALSE(isDerCertificate(bad)) << bad.size();
    }
}

}  // namespace
}  // namespace qm
