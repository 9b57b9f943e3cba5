#pragma once

// Server-certificate checks on OpenSSL, shared by the HTTPS client, the TLS
// stream to the nodes and anything else that speaks TLS as a client.
//
// One policy decides one connection:
//   - TrustPolicy::pinnedAnchor: the pinned DER certificate is the only anchor.
//     The chain the server presents must lead to it (it may be the server's
//     own certificate or an authority above it); the system's roots play no
//     part. The server's certificate must be valid for TLS server use and name
//     the host (a DNS name in its subject alternative names, or the address
//     for a numeric host), and every certificate must be within its dates.
//   - TrustPolicy::system: the system's trusted roots (TrustAnchors, below:
//     the machine's bundle unless the caller chose others), with the same
//     host, usage and date checks.
//   - TrustPolicy::systemWithKeyPin: the system check, and then the server's
//     own certificate must carry the public key of the pinned certificate
//     (trustMatchesPinnedCertificate).
//
// Hooking it into a TLS client (OpenSSL, or Asio's ssl::context/ssl::stream,
// whose native_handle() is the SSL_CTX* / SSL*):
//
//     boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
//     qm::attachTrust(context.native_handle(), qm::TrustPolicy::pinnedAnchor(host, der));
//     boost::asio::ssl::stream<tcp::socket> stream(executor, context);
//     // ... SNI with SSL_set_tlsext_host_name for DNS names only, then handshake.
//     // After a failed handshake:
//     auto decision = qm::trustDecision(stream.native_handle());
//     bool trustRejected = decision && !decision->trusted;
//
// Attach to the context before making the stream: a connection takes the
// context's verify mode when it is made, and one made earlier would let a
// refused chain through. attachTrust(SSL*, policy) sets a policy for one
// connection instead (it takes precedence over the context's and turns on
// verification for that connection). Either form installs the verify callback
// on the context, so the whole chain evaluation is ours and a refusal aborts
// the handshake; a connection of a hooked context without any policy is
// refused. Session resumption skips certificate checks: use one context per
// connection or never resume sessions across policies.
//
// A client that is not OpenSSL (the QUIC channel on GnuTLS) hands the
// presented chain as DER to TrustPolicy::evaluate and gets the same answer.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "platform/core/bytes.hpp"

namespace qm {

// The answer of one check: trusted or not, and why not (an OpenSSL
// verification text such as "certificate has expired").
struct TrustDecision {
    bool trusted = false;
    std::string reason;
};

// The roots the system policies trust: the machine's CA bundle, or a set the
// program's services (a test, the development service) chose. A cheap value:
// copies share one immutable set; safe from any thread.
class TrustAnchors {
public:
    // The machine's bundle (OpenSSL's default paths, loaded once on first use).
    static TrustAnchors machine();
    // Exactly these DER certificates; bytes that are no certificate are left out.
    static TrustAnchors certificates(const std::vector<Bytes>& derAnchors);
    // The certificates of a PEM bundle file. Throws an Error of domain
    // "com.quillmere.file" when the file cannot be loaded.
    static TrustAnchors bundleFile(const std::filesystem::path& pemBundle);
    // The machine's bundle and the certificates of a PEM bundle file besides
    // (a development build's extra anchors). Throws as bundleFile does.
    static TrustAnchors machineAnd(const std::filesystem::path& pemBundle);

    // The chosen certificates as DER; none for the machine's bundle (another
    // TLS library then reads that bundle itself).
    std::optional<std::vector<Bytes>> chosenCertificates() const;
    // The anchors as an OpenSSL store with a reference for the caller.
    X509_STORE* newStoreReference() const;

private:
    struct Set;
    explicit TrustAnchors(std::shared_ptr<const Set> set);
    std::shared_ptr<const Set> set_;  // none: the machine's bundle
};

class TrustPolicy {
public:
    enum class Kind { pinnedAnchor, system, systemWithKeyPin, refusing };

    static TrustPolicy pinnedAnchor(std::string host, Bytes certificateDer);
    static TrustPolicy system(std::string host, TrustAnchors anchors = TrustAnchors::machine());
    static TrustPolicy systemWithKeyPin(std::string host, Bytes certificateDer,
                                        TrustAnchors anchors = TrustAnchors::machine());
    // Refuses every server, with this reason (a connection that must not be
    // made, such as one to a host other than the pinned entry point's).
    static TrustPolicy refusing(std::string host, std::string reason);

    Kind kind() const noexcept;
    // The name the server's certificate must carry, as the URL gives it (a
    // DNS name, or an IPv4 or IPv6 address without brackets).
    const std::string& host() const noexcept;
    // The pinned certificate; empty for the system policy. Bytes that are not
    // exactly one DER certificate (isDerCertificate) refuse every server.
    const Bytes& certificate() const noexcept;
    // The roots of the system policies (the machine's for the others).
    const TrustAnchors& anchors() const noexcept;

    // Checks a presented chain: the server's certificate first, then whatever
    // the server sent with it, each DER.
    TrustDecision evaluate(const std::vector<Bytes>& presentedChain) const;
    // Checks the chain of a TLS handshake in progress (what OpenSSL hands a
    // certificate verify callback).
    TrustDecision evaluate(X509_STORE_CTX* handshake) const;

private:
    struct State;
    explicit TrustPolicy(std::shared_ptr<const State> state);
    TrustDecision evaluate(X509* leaf, void* untrustedStack) const;
    std::shared_ptr<const State> state_;
};

// True only when both certificates parse and the public key of the pinned
// DER certificate equals that of the server's own certificate (compared as
// SubjectPublicKeyInfo DER). Does not evaluate any chain.
bool trustMatchesPinnedCertificate(X509* serverCertificate, const Bytes& pinnedDer);
// The same on a presented chain (server's certificate first); false when empty.
bool trustMatchesPinnedCertificate(const std::vector<Bytes>& presentedChain, const Bytes& pinnedDer);

// See the top of this file.
void attachTrust(SSL_CTX* context, TrustPolicy policy);
void attachTrust(SSL* connection, TrustPolicy policy);
// The decision of the last certificate check on this connection, or nothing
// when no check ran (for example the connection failed before the server's
// certificate arrived).
std::optional<TrustDecision> trustDecision(const SSL* connection);

}  // namespace qm
