/*
 * Makes throwaway X.509 certificates and Ed25519 signatures for tests with OpenSSL. Both
 * certificate makers go through build, which generates a P-256 key, fills the certificate in,
 * signs it and exports it as DER and PEM. Results hold plain bytes and text, so an issuer is
 * parsed again each time it signs. A failed check throws, and the smart pointers then free the
 * OpenSSL objects they hold.
 */
#include "devservice/peers/test_pki.hpp"

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qm::test {
namespace {

// The free function is a template argument, so the deleter carries no state. It must return void,
// which is why Bio uses BIO_free_all: BIO_free returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key makeEcKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key;
}

// The callback writes to a memory BIO and must return 1 for success.
std::string pem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    // The pointer received here belongs to the BIO, so the text is copied before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The value is in OpenSSL's configuration syntax. "hash" and "keyid:always" are worked out from
// the certificates in the context, so the subject's public key must be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so this extension is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Key readKey(const std::string& privateKeyPem) {
    Bio bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

Cert readCert(const Bytes& der) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    check(cert != nullptr, "read certificate");
    return cert;
}

// A null issuer means self-signed. Names, key and extensions must all be in place before
// X509_sign, because the signature covers them.
TestCertificate build(const CertificateOptions& options, const TestCertificate* issuer) {
    Key key = makeEcKey();
    Cert cert(X509_new());
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    static long serial = 1;
    // The counter separates certificates made within one second: the first two at time T get T+2
    // and T+3.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial + std::time(nullptr));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.notAfterOffset);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);

    Cert issuerCert;
    Key signingKey;
    if (issuer) {
        issuerCert = readCert(issuer->der);
        signingKey = readKey(issuer->privateKeyPem);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
    } else {
        X509_set_issuer_name(cert.get(), name);
    }
    X509* issuerForExt = issuer ? issuerCert.get() : cert.get();

    if (options.isCA) {
        addExtension(cert.get(), issuerForExt, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerForExt, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        addExtension(cert.get(), issuerForExt, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerForExt, NID_ext_key_usage, "serverAuth");
    }
    addExtension(cert.get(), issuerForExt, NID_subject_key_identifier, "hash");
    // This copies the issuer's subject key identifier, which build gives every certificate.
    if (issuer) addExtension(cert.get(), issuerForExt, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& dns : options.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : options.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addExtension(cert.get(), issuerForExt, NID_subject_alt_name, san);

    // X509_sign returns the signature's size, not 1, on success.
    check(X509_sign(cert.get(), issuer ? signingKey.get() : key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate out;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    check(length > 0, "DER");
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    out.certificatePem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
    // No cipher is given, so the key is written unencrypted and readKey can load it without a
    // password.
    out.privateKeyPem = pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

}  // namespace

TestCertificate makeSelfSigned(const CertificateOptions& options) { return build(options, nullptr); }

TestCertificate makeSigned(const CertificateOptions& options, const TestCertificate& issuer) {
    return build(options, &issuer);
}

Ed25519KeyPair Ed25519KeyPair::generate() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    check(key != nullptr, "Ed25519 key");
    Ed25519KeyPair pair;
    std::size_t length = 32;
    pair.publicKey.resize(32);
    pair.privateKey.resize(32);
    check(EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &length) == 1, "raw public key");
    // The length is both input and output, so it is set to the buffer's size again before the
    // second call.
    length = 32;
    check(EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &length) == 1, "raw private key");
    return pair;
}

Bytes Ed25519KeyPair::sign(const Bytes& message) const {
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()));
    check(key != nullptr, "Ed25519 private key");
    std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing: the digest stays null and the whole message goes in one call.
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1, "sign init");
    Bytes signature(64);
    std::size_t length = signature.size();
    check(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) == 1, "sign");
    signature.resize(length);
    return signature;
}

}  // namespace qm::test
