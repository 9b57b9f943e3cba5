/*
 * Decides whether a server's certificate chain is acceptable and makes OpenSSL ask for that
 * decision during the handshake. A TrustPolicy holds the rule, built from a host name, a pinned
 * certificate and a set of trust anchors; its evaluate() overloads all end in one check that
 * returns a verdict with a reason. attachTrust() stores a policy on a context or a connection and
 * installs verifyChain(), which finds the policy, evaluates it and leaves the verdict on the
 * connection for trustDecision() to read. Policies must be attached before the handshake.
 */
#include "platform/net/trust_verifier.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/core/error.hpp"

namespace qm {
namespace {

// The free function is a template argument, so the deleter has no state and the unique_ptr stays
// as small as a raw pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Frees the certificates in the stack along with the stack, so whatever is pushed must bring its
// own reference.
void freeCertStack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;

// Exactly one certificate, nothing after it.
Cert parseDer(const Bytes& der) {
    if (der.empty()) return nullptr;
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // OpenSSL's error queue belongs to the thread, and a leftover entry could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();
    // d2i_X509 moves p past what it parsed. For 901 bytes that hold a 900-byte certificate, p
    // stops one short of the end and the input is refused.
    if (!cert || p != der.data() + der.size()) return nullptr;
    return cert;
}

bool isAddress(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Encodes the whole public key structure, algorithm included. A missing certificate or an
// unreadable key gives an empty result, which callers must not take for a key.
Bytes publicKeyDer(X509* cert) {
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!key) return {};
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output, which is released below after copying.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) return {};
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// The machine's bundle, loaded once; never freed: late TLS work may still use it.
X509_STORE* machineStore() {
    static X509_STORE* const store = [] {
        X509_STORE* made = X509_STORE_new();
        X509_STORE_set_default_paths(made);
        ERR_clear_error();
        return made;
    }();
    return store;
}

}  // namespace

// Owns one reference to its store. TrustAnchors objects share it as const, and a null Set stands
// for the machine's own store.
struct TrustAnchors::Set {
    X509_STORE* store = nullptr;
    explicit Set(X509_STORE* s) : store(s) {}
    ~Set() { X509_STORE_free(store); }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
};

TrustAnchors::TrustAnchors(std::shared_ptr<const Set> set) : set_(std::move(set)) {}

TrustAnchors TrustAnchors::machine() { return TrustAnchors(nullptr); }

// Entries that do not parse are skipped. If none is left the store is empty, so no chain can end
// in it and every server is refused.
TrustAnchors TrustAnchors::certificates(const std::vector<Bytes>& derAnchors) {
    Store store(X509_STORE_new());
    for (const auto& der : derAnchors) {
        Cert cert = parseDer(der);
        // The store takes its own reference, so cert may be freed at the end of each round.
        if (cert) X509_STORE_add_cert(store.get(), cert.get());
    }
    ERR_clear_error();
    return TrustAnchors(std::make_shared<const Set>(store.release()));
}

TrustAnchors TrustAnchors::bundleFile(const std::filesystem::path& pemBundle) {
    Store store(X509_STORE_new());
    if (X509_STORE_load_file(store.get(), pemBundle.c_str()) != 1) {
        ERR_clear_error();
        throw fileError(ENOENT, "cannot load the CA bundle " + pemBundle.string());
    }
    return TrustAnchors(std::make_shared<const Set>(store.release()));
}

TrustAnchors TrustAnchors::machineAnd(const std::filesystem::path& pemBundle) {
    Store store(X509_STORE_new());
    // The result is ignored: a machine without a default bundle is accepted here, whereas the
    // named bundle below must load.
    X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    if (X509_STORE_load_file(store.get(), pemBundle.c_str()) != 1) {
        ERR_clear_error();
        throw fileError(ENOENT, "cannot load the CA bundle " + pemBundle.string());
    }
    return TrustAnchors(std::make_shared<const Set>(store.release()));
}

// The caller receives a reference of its own and must free it; evaluate() does so through Store.
// The machine's store keeps its first reference, so it is never destroyed that way.
X509_STORE* TrustAnchors::newStoreReference() const {
    X509_STORE* store = set_ ? set_->store : machineStore();
    X509_STORE_up_ref(store);
    return store;
}

std::optional<std::vector<Bytes>> TrustAnchors::chosenCertificates() const {
    // No value means the machine's anchors, which differs from an empty list, where anchors were
    // chosen but none was usable.
    if (!set_) return std::nullopt;
    std::vector<Bytes> out;
    // Reading the objects of a store nobody changes any more.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(set_->store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // A store can also hold revocation lists, which yield no certificate.
        if (!cert) continue;
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        if (length <= 0) continue;
        out.emplace_back(der, der + length);
        OPENSSL_free(der);
    }
    return out;
}

// Filled in by one of the factories below and const from then on, so copies of a policy can share
// it.
struct TrustPolicy::State {
    Kind kind;
    std::string host;
    Bytes certificate;
    Cert pinned;  // null when the pinned bytes are no certificate
    TrustAnchors anchors = TrustAnchors::machine();
    std::string reason;  // of a refusing policy
};

TrustPolicy::TrustPolicy(std::shared_ptr<const State> state) : state_(std::move(state)) {}

TrustPolicy TrustPolicy::pinnedAnchor(std::string host, Bytes certificateDer) {
    auto state = std::make_shared<State>();
    state->kind = Kind::pinnedAnchor;
    state->host = std::move(host);
    // Parsed before the bytes are moved away on the next line. Bytes that are no certificate raise
    // no error here; evaluate() refuses every server instead.
    state->pinned = parseDer(certificateDer);
    state->certificate = std::move(certificateDer);
    return TrustPolicy(std::move(state));
}

TrustPolicy TrustPolicy::system(std::string host, TrustAnchors anchors) {
    auto state = std::make_shared<State>();
    state->kind = Kind::system;
    state->host = std::move(host);
    state->anchors = std::move(anchors);
    return TrustPolicy(std::move(state));
}

TrustPolicy TrustPolicy::systemWithKeyPin(std::string host, Bytes certificateDer, TrustAnchors anchors) {
    auto state = std::make_shared<State>();
    state->kind = Kind::systemWithKeyPin;
    state->host = std::move(host);
    state->anchors = std::move(anchors);
    state->pinned = parseDer(certificateDer);
    state->certificate = std::move(certificateDer);
    return TrustPolicy(std::move(state));
}

TrustPolicy TrustPolicy::refusing(std::string host, std::string reason) {
    auto state = std::make_shared<State>();
    state->kind = Kind::refusing;
    state->host = std::move(host);
    state->reason = std::move(reason);
    return TrustPolicy(std::move(state));
}

TrustPolicy::Kind TrustPolicy::kind() const noexcept { return state_->kind; }
const std::string& TrustPolicy::host() const noexcept { return state_->host; }
const Bytes& TrustPolicy::certificate() const noexcept { return state_->certificate; }
const TrustAnchors& TrustPolicy::anchors() const noexcept { return state_->anchors; }

// Takes the chain in the order presented, with the server's own certificate first. A single entry
// that does not parse refuses the whole chain.
TrustDecision TrustPolicy::evaluate(const std::vector<Bytes>& presentedChain) const {
    if (presentedChain.empty()) return {false, "no server certificate"};
    CertStack untrusted(sk_X509_new_null());
    Cert leaf;
    for (const auto& der : presentedChain) {
        Cert cert = parseDer(der);
        if (!cert) return {false, "server certificate is not DER"};
        if (!leaf) {
            // The first certificate is held twice, by leaf and by the stack, and each will free
            // it, hence the extra reference.
            X509_up_ref(cert.get());
            leaf.reset(cert.get());
        }
        sk_X509_push(untrusted.get(), cert.release());
    }
    return evaluate(leaf.get(), untrusted.get());
}

TrustDecision TrustPolicy::evaluate(X509_STORE_CTX* handshake) const {
    return evaluate(X509_STORE_CTX_get0_cert(handshake), X509_STORE_CTX_get0_untrusted(handshake));
}

// The check behind both other overloads, which pass a STACK_OF(X509) as the void pointer. Each
// step that cannot be carried out returns a refusal, and only the last line accepts.
TrustDecision TrustPolicy::evaluate(X509* leaf, void* untrustedStack) const {
    auto* untrusted = static_cast<STACK_OF(X509)*>(untrustedStack);
    const State& s = *state_;
    if (s.kind == Kind::refusing) return {false, s.reason};
    if (!leaf) return {false, "no server certificate"};
    // An empty name would switch the host check off.
    if (s.host.empty()) return {false, "no host to check the certificate against"};
    if (s.kind != Kind::system && !s.pinned) return {false, "pinned certificate is not DER"};

    Store store;
    if (s.kind == Kind::pinnedAnchor) {
        // The pinned certificate is the only anchor in this store, so the machine's anchors play
        // no part for this kind.
        store.reset(X509_STORE_new());
        if (!store || X509_STORE_add_cert(store.get(), s.pinned.get()) != 1) {
            ERR_clear_error();
            return {false, "cannot set up the pinned anchor"};
        }
    } else {
        store.reset(s.anchors.newStoreReference());
    }

    // Refers to the store, the leaf and the stack without owning them. Being declared after store,
    // it is destroyed first.
    StoreContext context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1) {
        ERR_clear_error();
        return {false, "cannot set up the certificate check"};
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // Refuses a certificate whose extensions rule out its use for a TLS server.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    // Lets the chain end at the pinned certificate even when that is not self-signed, such as an
    // intermediate or the server's own. Without the flag OpenSSL would look for a root above it.
    if (s.kind == Kind::pinnedAnchor) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Names count only in the subject alternative names, as on the platform
    // the service was first built for.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses and names are matched against different entries of the certificate, so a literal
    // must not go through the name check.
    const int hostSet = isAddress(s.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, s.host.c_str())
                                          : X509_VERIFY_PARAM_set1_host(param, s.host.c_str(), s.host.size());
    if (hostSet != 1) {
        ERR_clear_error();
        return {false, "host cannot be checked"};
    }

    const bool verified = X509_verify_cert(context.get()) == 1;
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    // If the check failed without setting an error, the text for X509_V_OK would give "ok" as the
    // reason for a refusal.
    if (!verified) return {false, X509_verify_cert_error_string(error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error)};
    // The pin comes on top of the chain and host checks. It compares keys, so a renewed
    // certificate with the same key still passes.
    if (s.kind == Kind::systemWithKeyPin && !trustMatchesPinnedCertificate(leaf, s.certificate)) {
        return {false, "server key does not match the pinned certificate"};
    }
    return {true, {}};
}

bool trustMatchesPinnedCertificate(X509* serverCertificate, const Bytes& pinnedDer) {
    Cert pinned = parseDer(pinnedDer);
    if (!pinned || !serverCertificate) return false;
    const Bytes pinnedKey = publicKeyDer(pinned.get());
    const Bytes serverKey = publicKeyDer(serverCertificate);
    // Without the test for empty, two keys that both failed to encode would count as equal.
    return !pinnedKey.empty() && pinnedKey == serverKey;
}

bool trustMatchesPinnedCertificate(const std::vector<Bytes>& presentedChain, const Bytes& pinnedDer) {
    if (presentedChain.empty()) return false;
    // Only the first certificate counts; the pinned key further up the chain is no match. A failed
    // parse gives null, which the other overload refuses.
    Cert leaf = parseDer(presentedChain.front());
    return trustMatchesPinnedCertificate(leaf.get(), pinnedDer);
}

namespace {

// OpenSSL calls this and freeDecision when the object that holds the pointer is freed, which makes
// that object the owner.
void freePolicy(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TrustPolicy*>(ptr); }
void freeDecision(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TrustDecision*>(ptr); }

struct ExIndexes {
    int contextPolicy;
    int connectionPolicy;
    int connectionDecision;
};

const ExIndexes& exIndexes() {
    // Each call reserves a new slot, so they run once per process. The order must match the fields
    // of ExIndexes.
    static const ExIndexes indexes{
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePolicy),
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePolicy),
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeDecision),
    };
    return indexes;
}

// A later check on the same connection overwrites the stored decision, leaving pointer and
// ownership as they are.
void recordDecision(SSL* ssl, const TrustDecision& decision) {
    const int index = exIndexes().connectionDecision;
    auto* stored = static_cast<TrustDecision*>(SSL_get_ex_data(ssl, index));
    if (stored) {
        *stored = decision;
    } else {
        SSL_set_ex_data(ssl, index, new TrustDecision(decision));
    }
}

// Takes the place of OpenSSL's own chain check, so nothing else examines the chain. Returning 1
// lets the handshake go on and 0 ends it.
int verifyChain(X509_STORE_CTX* handshake, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(handshake, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const TrustPolicy* policy = nullptr;
    if (ssl) {
        // A policy set on the connection wins over that of its context. With neither, the server
        // is refused.
        policy = static_cast<const TrustPolicy*>(SSL_get_ex_data(ssl, exIndexes().connectionPolicy));
        if (!policy) {
            policy = static_cast<const TrustPolicy*>(
                SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exIndexes().contextPolicy));
        }
    }
    TrustDecision decision = policy ? policy->evaluate(handshake) : TrustDecision{false, "no trust policy"};
    // Stored for acceptance and refusal alike, before returning, so that the reason is still there
    // once the handshake has failed.
    if (ssl) recordDecision(ssl, decision);
    X509_STORE_CTX_set_error(handshake, decision.trusted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return decision.trusted ? 1 : 0;
}

void installCallback(SSL_CTX* context) {
    SSL_CTX_set_cert_verify_callback(context, verifyChain, nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
}

}  // namespace

void attachTrust(SSL_CTX* context, TrustPolicy policy) {
    const int index = exIndexes().contextPolicy;
    // Setting a slot does not free its old value, so an earlier policy is deleted first; for an
    // empty slot this deletes null.
    delete static_cast<TrustPolicy*>(SSL_CTX_get_ex_data(context, index));
    SSL_CTX_set_ex_data(context, index, new TrustPolicy(std::move(policy)));
    installCallback(context);
}

void attachTrust(SSL* connection, TrustPolicy policy) {
    const int index = exIndexes().connectionPolicy;
    delete static_cast<TrustPolicy*>(SSL_get_ex_data(connection, index));
    SSL_set_ex_data(connection, index, new TrustPolicy(std::move(policy)));
    // The check callback can only be set on the context, so it also applies to the context's other
    // connections. One that has no policy of its own or from the context is then refused.
    installCallback(SSL_get_SSL_CTX(connection));
    // The connection copied its verify mode when it was created, so changing the context does not
    // reach it.
    SSL_set_verify(connection, SSL_VERIFY_PEER, nullptr);
}

// Gives a copy that outlives the connection, or no value when no certificate check has run yet.
std::optional<TrustDecision> trustDecision(const SSL* connection) {
    const auto* stored = static_cast<const TrustDecision*>(SSL_get_ex_data(connection, exIndexes().connectionDecision));
    if (!stored) return std::nullopt;
    return *stored;
}

}  // namespace qm
