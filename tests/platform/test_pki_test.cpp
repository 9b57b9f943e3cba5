/*
 * Makes a CA, a leaf signed by it and an Ed25519 key pair, and checks that each has the expected
 * form.
 */
#include <gtest/gtest.h>

#include "devservice/peers/test_pki.hpp"

namespace qm::test {
namespace {

TEST(TestPki, MakesCertificatesAndSignatures) {
    CertificateOptions caOptions;
    caOptions.commonName = "Test CA";
    caOptions.isCA = true;
    auto ca = makeSelfSigned(caOptions);
    CertificateOptions leafOptions;
    leafOptions.dnsNames = {"node.test"};
    leafOptions.ipAddresses = {"127.0.0.1"};
    auto leaf = makeSigned(leafOptions, ca);
    // Only a lower bound, because the encoded length varies.
    EXPECT_GT(ca.der.size(), 100u);
    EXPECT_NE(leaf.certificatePem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(leaf.privateKeyPem.find("PRIVATE KEY"), std::string::npos);
    auto keys = Ed25519KeyPair::generate();
    // Ed25519 fixes these sizes: 32 bytes for a public key, 64 for a signature.
    EXPECT_EQ(keys.publicKey.size(), 32u);
    EXPECT_EQ(keys.sign(std::string("payload")).size(), 64u);
}

}  // namespace
}  // namespace qm::test
