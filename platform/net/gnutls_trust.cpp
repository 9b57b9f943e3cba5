/*
 * Judges a server's certificate chain with GnuTLS under a TrustPolicy. The session form collects
 * the peer's certificates and passes them to the chain form, which parses them, loads the anchors
 * the policy selects, verifies the chain for TLS server use, matches the host and, for a key pin,
 * compares public keys. The first step that fails ends the check with an untrusted decision and
 * its reason. Two small owner classes hold the GnuTLS handles, and anchors move from one to the
 * other.
 */
#include "platform/net/gnutls_trust.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include "platform/crypto/der_certificate.hpp"

namespace qm::GnuTLSTrust {
namespace {

// Certificates parsed by GnuTLS, freed together.
class CertList {
public:
    CertList() = default;
    // A copy would hold the same handles and free them a second time.
    CertList(const CertList&) = delete;
    CertList& operator=(const CertList&) = delete;
    ~CertList() {
        for (auto* cert : certs_) gnutls_x509_crt_deinit(cert);
    }
    // On failure the new handle is freed here and the list stays as it was, so certs_ holds parsed
    // certificates only.
    bool add(const Bytes& der) {
        gnutls_x509_crt_t cert = nullptr;
        if (gnutls_x509_crt_init(&cert) < 0) return false;
        const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        if (der.empty() || gnutls_x509_crt_import(cert, &datum, GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(cert);
            return false;
        }
        certs_.push_back(cert);
        return true;
    }
    // Hands the certificates over (to a trust list, which frees them).
    std::vector<gnutls_x509_crt_t> release() { return std::exchange(certs_, {}); }
    gnutls_x509_crt_t* data() { return certs_.data(); }
    std::size_t size() const { return certs_.size(); }
    gnutls_x509_crt_t operator[](std::size_t i) const { return certs_[i]; }

private:
    std::vector<gnutls_x509_crt_t> certs_;
};

class TrustList {
public:
    TrustList() { gnutls_x509_trust_list_init(&list_, 0); }
    TrustList(const TrustList&) = delete;
    TrustList& operator=(const TrustList&) = delete;
    ~TrustList() {
        // The 1 makes GnuTLS free the added certificates as well, which is why addAll() first
        // takes them out of the CertList.
        if (list_) gnutls_x509_trust_list_deinit(list_, 1);
    }
    bool addAll(CertList& certs) {
        auto owned = certs.release();
        if (owned.empty()) return true;
        const int added = gnutls_x509_trust_list_add_cas(list_, owned.data(), static_cast<unsigned>(owned.size()), 0);
        return added >= 0;
    }
    bool addSystem() { return gnutls_x509_trust_list_add_system_trust(list_, 0, 0) >= 0; }
    gnutls_x509_trust_list_t get() const { return list_; }

private:
    gnutls_x509_trust_list_t list_ = nullptr;
};

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A DNS name of the certificate against the host: equal ignoring letter
// case, or a wildcard that stands for the whole leftmost label ("*.a.b"
// matches "x.a.b", not "a.b" nor "y.x.a.b"; partial wildcards never match).
bool nameMatches(std::string_view pattern, std::string_view host) {
    const std::string p = lower(pattern);
    const std::string h = lower(host);
    if (p.find('*') == std::string::npos) return p == h;
    // Allows one asterisk, and only as the whole first label: "f*.a.b" and "*.*.b" are both
    // refused.
    if (p.size() < 3 || p[0] != '*' || p[1] != '.' || p.find('*', 1) != std::string::npos) return false;
    const std::string_view suffix = std::string_view(p).substr(1);  // ".a.b"
    if (suffix.find('.', 1) == std::string_view::npos) return false;  // "*.tld"
    const std::size_t dot = h.find('.');
    // For "x.a.b" the first dot is at 1 and the rest, ".a.b", equals the suffix; "y.x.a.b" leaves
    // ".x.a.b" and fails. A host starting with a dot has an empty label and is refused.
    return dot != std::string::npos && dot > 0 && std::string_view(h).substr(dot) == suffix;
}

bool hostMatches(gnutls_x509_crt_t leaf, const std::string& host) {
    unsigned char address[16];
    // A numeric host is decided by the certificate's address entries alone (4 bytes for IPv4, 16
    // for IPv6) and never reaches the DNS comparison.
    if (inet_pton(AF_INET, host.c_str(), address) == 1) return gnutls_x509_crt_check_ip(leaf, address, 4, 0) != 0;
    if (inet_pton(AF_INET6, host.c_str(), address) == 1) return gnutls_x509_crt_check_ip(leaf, address, 16, 0) != 0;
    for (unsigned seq = 0;; ++seq) {
        char name[256];
        std::size_t size = sizeof(name);
        const int type = gnutls_x509_crt_get_subject_alt_name(leaf, seq, name, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return false;
        // Entries of another type, or too long for the buffer, are passed over, and the search
        // goes on with the next one.
        if (type == GNUTLS_SAN_DNSNAME && nameMatches(std::string_view(name, size), host)) return true;
    }
}

// Returns empty bytes when any step fails, so a caller comparing keys must rule out empty results
// first.
Bytes publicKeyDer(gnutls_x509_crt_t cert) {
    gnutls_pubkey_t key = nullptr;
    if (gnutls_pubkey_init(&key) < 0) return {};
    Bytes out;
    gnutls_datum_t der{nullptr, 0};
    if (gnutls_pubkey_import_x509(key, cert, 0) >= 0 && gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der) >= 0) {
        out.assign(der.data, der.data + der.size);
        // The export allocates its output, which has to be released with GnuTLS's own function
        // once copied.
        gnutls_free(der.data);
    }
    gnutls_pubkey_deinit(key);
    return out;
}

std::string statusText(unsigned status) {
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
        return "certificate verification failed";
    }
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

}  // namespace

TrustDecision evaluate(const TrustPolicy& policy, const std::vector<Bytes>& presentedChain) {
    using Kind = TrustPolicy::Kind;
    if (policy.kind() == Kind::refusing) {
        // The reason of a refusing policy comes from the OpenSSL side.
        return policy.evaluate(presentedChain);
    }
    if (presentedChain.empty()) return {false, "no server certificate"};
    if (policy.host().empty()) return {false, "no host to check the certificate against"};
    // Both remaining kinds other than system depend on the policy's certificate, so it is checked
    // before any GnuTLS setup.
    if (policy.kind() != Kind::system && !isDerCertificate(policy.certificate())) {
        return {false, "pinned certificate is not DER"};
    }

    CertList chain;
    for (const auto& der : presentedChain) {
        if (!isDerCertificate(der) || !chain.add(der)) return {false, "server certificate is not DER"};
    }

    TrustList anchors;
    CertList anchorCerts;
    // A pinned anchor replaces the system's anchors entirely. The key-pin kind takes the branches
    // below and has its pin checked at the end.
    if (policy.kind() == Kind::pinnedAnchor) {
        if (!anchorCerts.add(policy.certificate()) || !anchors.addAll(anchorCerts)) {
            return {false, "cannot set up the pinned anchor"};
        }
    } else if (auto installed = policy.anchors().chosenCertificates()) {
        // An installed certificate that does not parse is skipped, and the others still become
        // anchors.
        for (const auto& der : *installed) anchorCerts.add(der);
        if (!anchors.addAll(anchorCerts)) return {false, "cannot set up the system anchors"};
    } else if (!anchors.addSystem()) {
        return {false, "cannot load the system anchors"};
    }

    // The purpose is null-terminated text, for which GnuTLS accepts a size of 0.
    gnutls_typed_vdata_st purpose{GNUTLS_DT_KEY_PURPOSE_OID,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
    unsigned status = 0;
    if (gnutls_x509_trust_list_verify_crt2(anchors.get(), chain.data(), static_cast<unsigned>(chain.size()), &purpose,
                                           1, 0, &status, nullptr) < 0) {
        return {false, "certificate verification failed"};
    }
    // A negative return above means the check could not be carried out; a rejected chain returns
    // normally and shows up only as status bits, so both must be tested.
    if (status != 0) return {false, statusText(status)};
    // The verification was given only a key purpose, no host name, so the name has to be matched
    // separately.
    if (!hostMatches(chain[0], policy.host())) return {false, "certificate does not name the host"};
    if (policy.kind() == Kind::systemWithKeyPin) {
        CertList pinned;
        const Bytes serverKey = publicKeyDer(chain[0]);
        // The order counts: pinned[0] exists only after add() succeeds, and an empty server key is
        // refused before comparing, since two failed exports would otherwise look equal.
        if (!pinned.add(policy.certificate()) || serverKey.empty() || publicKeyDer(pinned[0]) != serverKey) {
            return {false, "server key does not match the pinned certificate"};
        }
    }
    return {true, {}};
}

TrustDecision evaluate(const TrustPolicy& policy, gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    std::vector<Bytes> chain;
    // Without peer certificates the chain stays empty, which the other form refuses.
    for (unsigned i = 0; peers && i < count; ++i) chain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
    return evaluate(policy, chain);
}

}  // namespace qm::GnuTLSTrust
