#pragma once

#include <string>
#include <vector>

#include "platform/core/bytes.hpp"

namespace qm::test {

// A certificate made at test time, with its private key. Nothing here is ever
// committed: every run makes its own.
struct TestCertificate {
    Bytes der;
    std::string certificatePem;
    std::string privateKeyPem;
};

struct CertificateOptions {
    std::string commonName = "quillmere-test";
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    // Validity relative to now, in seconds.
    long notBeforeOffset = -3600;
    long notAfterOffset = 30L * 86400;
    bool isCA = false;
};

// A self-signed certificate (a pinned leaf, or a test CA with isCA).
TestCertificate makeSelfSigned(const CertificateOptions& options);
// A certificate signed by `issuer` (a leaf under a test CA).
TestCertificate makeSigned(const CertificateOptions& options, const TestCertificate& issuer);

// An Ed25519 key pair for signing catalogs, directories and tickets in tests.
struct Ed25519KeyPair {
    Bytes publicKey;   // raw 32 bytes
    Bytes privateKey;  // raw 32-byte seed

    static Ed25519KeyPair generate();
    Bytes sign(const Bytes& message) const;
    Bytes sign(const std::string& message) const { return sign(toBytes(message)); }
};

}  // namespace qm::test
