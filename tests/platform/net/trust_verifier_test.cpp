/*
 * Checks which certificate chains a TrustPolicy accepts, without any network. One set of
 * certificates is made on first use and shared by the tests; a table of cases combines them with a
 * policy kind, a host and a pin, and runs through both the OpenSSL and the GnuTLS evaluator.
 * Separate tests cover the text of a refusal, the choice of anchors and the comparison of a
 * server's key with a pinned certificate.
 */
#include <gtest/gtest.h>

#include "platform/net/gnutls_trust.hpp"
#include "platform/net/trust_verifier.hpp"
#include "devservice/peers/test_pki.hpp"
#include "platform/core/error.hpp"
#include "tests/support/temp_dir.hpp"

#include <algorithm>
#include <fstream>

namespace qm {
namespace {

using test::CertificateOptions;
using test::TestCertificate;

// The common name is a fixed "leaf", so a host can match only through the address or DNS lists.
CertificateOptions leafFor(std::vector<std::string> ips, std::vector<std::string> names = {}) {
    CertificateOptions options;
    options.commonName = "leaf";
    options.ipAddresses = std::move(ips);
    options.dnsNames = std::move(names);
    return options;
}

CertificateOptions authority(const char* name) {
    CertificateOptions options;
    options.commonName = name;
    options.isCA = true;
    return options;
}

// Certificates made once for the whole table.
struct Pki {
    // The order of these members matters: each is initialised in turn, so an issuer has to stand
    // above the certificates it signs.
    TestCertificate ca = test::makeSelfSigned(authority("Test CA"));
    TestCertificate foreignCa = test::makeSelfSigned(authority("Foreign CA"));
    TestCertificate intermediate = test::makeSigned(authority("Intermediate"), ca);
    TestCertificate leaf = test::makeSigned(leafFor({"127.0.0.1"}, {"api.quillmere.test"}), ca);
    TestCertificate leafUnderIntermediate = test::makeSigned(leafFor({"127.0.0.1"}), intermediate);
    TestCertificate selfSigned = test::makeSelfSigned(leafFor({"127.0.0.1"}));
    // Made with the same options as selfSigned, so names and addresses agree and only the
    // certificate and its key tell them apart.
    TestCertificate otherSelfSigned = test::makeSelfSigned(leafFor({"127.0.0.1"}));
    TestCertificate foreignLeaf = test::makeSigned(leafFor({"127.0.0.1"}), foreignCa);
    TestCertificate expired = [this] {
        auto options = leafFor({"127.0.0.1"});
        // Offsets in seconds from now: valid from two days ago (-172800) until one day ago
        // (-86400). Signed by the good CA, so the dates are the only reason to refuse it.
        options.notBeforeOffset = -2 * 86400;
        options.notAfterOffset = -86400;
        return test::makeSigned(options, ca);
    }();
    TestCertificate notYetValid = [this] {
        auto options = leafFor({"127.0.0.1"});
        // Validity begins one day from now; all else is as in a good leaf.
        options.notBeforeOffset = 86400;
        return test::makeSigned(options, ca);
    }();
    // Carries the host only as the common name, with no alternative names, to show that the
    // subject is not consulted.
    TestCertificate nameOnlyInSubject = [this] {
        CertificateOptions options;
        options.commonName = "api.quillmere.test";
        return test::makeSigned(options, ca);
    }();
    TestCertificate ipv6Leaf = test::makeSigned(leafFor({"::1"}), ca);
    // Has no addresses, only the wildcard, which stands for exactly one label:
    // a.wild.quillmere.test matches, while b.a.wild.quillmere.test and wild.quillmere.test do not.
    TestCertificate wildcard = test::makeSigned(leafFor({}, {"*.wild.quillmere.test"}), ca);
};

// Built on the first call and then kept, so the keys are generated once and tests can compare
// certificates by their bytes.
const Pki& pki() {
    static const Pki instance;
    return instance;
}

// One row of the table. `pin` is left empty for the system kind, which has none, and `chain` holds
// what the server presents, its own certificate first.
struct Case {
    const char* name;
    TrustPolicy::Kind kind;
    std::string host;
    Bytes pin;
    std::vector<Bytes> chain;
    bool trusted;
};

// The two implementations of one policy: OpenSSL (TCP) and GnuTLS (QUIC).
// Every case of the table runs on both, so they cannot drift apart.
using Evaluator = TrustDecision (*)(const TrustPolicy&, const std::vector<Bytes>&);
TrustDecision withOpenSSL(const TrustPolicy& policy, const std::vector<Bytes>& chain) { return policy.evaluate(chain); }
TrustDecision withGnuTLS(const TrustPolicy& policy, const std::vector<Bytes>& chain) {
    return GnuTLSTrust::evaluate(policy, chain);
}

class TrustPolicyTable : public ::testing::TestWithParam<Evaluator> {
protected:
    // The system policies' anchors are the test CA alone.
    const TrustAnchors anchors = TrustAnchors::certificates({pki().ca.der});
};

TEST_P(TrustPolicyTable, DecidesEveryCase) {
    const Pki& p = pki();
    Bytes notDer = toBytes("not a certificate");
    Bytes caWithTrailingByte = p.ca.der;
    // A valid certificate followed by one more byte. The pin must be refused, so a parser that
    // stops at the end of the certificate and ignores the rest is not enough.
    caWithTrailingByte.push_back(0);
    using K = TrustPolicy::Kind;
    const std::vector<Case> cases = {
        // The pinned certificate as the only anchor.
        {"pinned self-signed leaf", K::pinnedAnchor, "127.0.0.1", p.selfSigned.der, {p.selfSigned.der}, true},
        {"pinned leaf, wrong address", K::pinnedAnchor, "127.0.0.2", p.selfSigned.der, {p.selfSigned.der}, false},
        {"pinned leaf, another self-signed leaf", K::pinnedAnchor, "127.0.0.1", p.selfSigned.der, {p.otherSelfSigned.der}, false},
        {"pinned CA, leaf under it", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.leaf.der}, true},
        {"pinned CA, leaf by DNS name", K::pinnedAnchor, "api.quillmere.test", p.ca.der, {p.leaf.der}, true},
        {"pinned CA, name in another letter case", K::pinnedAnchor, "API.Quillmere.test", p.ca.der, {p.leaf.der}, true},
        {"pinned CA, wrong DNS name", K::pinnedAnchor, "other.quillmere.test", p.ca.der, {p.leaf.der}, false},
        {"pinned CA, name only in the subject", K::pinnedAnchor, "api.quillmere.test", p.ca.der, {p.nameOnlyInSubject.der}, false},
        {"pinned CA, leaf from a foreign CA", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.foreignLeaf.der}, false},
        {"pinned CA, foreign leaf with the foreign CA sent along", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.foreignLeaf.der, p.foreignCa.der}, false},
        {"pinned CA, expired leaf", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.expired.der}, false},
        {"pinned CA, leaf not yet valid", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.notYetValid.der}, false},
        {"pinned leaf issued by a CA", K::pinnedAnchor, "127.0.0.1", p.leaf.der, {p.leaf.der}, true},
        {"pinned intermediate, chain sent", K::pinnedAnchor, "127.0.0.1", p.intermediate.der, {p.leafUnderIntermediate.der, p.intermediate.der}, true},
        {"pinned root, intermediate sent", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.leafUnderIntermediate.der, p.intermediate.der}, true},
        {"pinned root, intermediate missing", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.leafUnderIntermediate.der}, false},
        {"pinned CA, IPv6 host", K::pinnedAnchor, "::1", p.ca.der, {p.ipv6Leaf.der}, true},
        {"pinned CA, IPv4 host on an IPv6 leaf", K::pinnedAnchor, "127.0.0.1", p.ca.der, {p.ipv6Leaf.der}, false},
        {"pinned CA, wildcard for one label", K::pinnedAnchor, "a.wild.quillmere.test", p.ca.der, {p.wildcard.der}, true},
        {"pinned CA, wildcard for two labels", K::pinnedAnchor, "b.a.wild.quillmere.test", p.ca.der, {p.wildcard.der}, false},
        {"pinned CA, wildcard for no label", K::pinnedAnchor, "wild.quillmere.test", p.ca.der, {p.wildcard.der}, false},
        {"pin that is no certificate", K::pinnedAnchor, "127.0.0.1", notDer, {p.selfSigned.der}, false},
        {"pin with a trailing byte", K::pinnedAnchor, "127.0.0.1", caWithTrailingByte, {p.leaf.der}, false},
        {"empty host", K::pinnedAnchor, "", p.selfSigned.der, {p.selfSigned.der}, false},
        {"presented chain that is no certificate", K::pinnedAnchor, "127.0.0.1", p.ca.der, {notDer}, false},
        {"nothing presented", K::pinnedAnchor, "127.0.0.1", p.ca.der, {}, false},
        // System trust (the test CA installed as the system's root).
        {"system, leaf under the system CA", K::system, "127.0.0.1", {}, {p.leaf.der}, true},
        {"system, self-signed leaf", K::system, "127.0.0.1", {}, {p.selfSigned.der}, false},
        {"system, foreign CA", K::system, "127.0.0.1", {}, {p.foreignLeaf.der}, false},
        {"system, wrong host", K::system, "127.0.0.2", {}, {p.leaf.der}, false},
        {"system, expired", K::system, "127.0.0.1", {}, {p.expired.der}, false},
        // System trust plus a key pin.
        {"key pin matches the leaf", K::systemWithKeyPin, "127.0.0.1", p.leaf.der, {p.leaf.der}, true},
        {"key pin of another certificate", K::systemWithKeyPin, "127.0.0.1", p.expired.der, {p.leaf.der}, false},
        {"key pin on an untrusted chain", K::systemWithKeyPin, "127.0.0.1", p.selfSigned.der, {p.selfSigned.der}, false},
        {"key pin that is no certificate", K::systemWithKeyPin, "127.0.0.1", notDer, {p.leaf.der}, false},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as all rows share the same expectations.
        SCOPED_TRACE(c.name);
        // Each kind has its own factory. Only the two system kinds receive the anchors; a pinned
        // anchor stands alone.
        const TrustPolicy policy = c.kind == K::pinnedAnchor ? TrustPolicy::pinnedAnchor(c.host, c.pin)
                                   : c.kind == K::system     ? TrustPolicy::system(c.host, anchors)
                                                             : TrustPolicy::systemWithKeyPin(c.host, c.pin, anchors);
        const TrustDecision decision = GetParam()(policy, c.chain);
        EXPECT_EQ(decision.trusted, c.trusted) << decision.reason;
        // A refusal must say why. The wording is not compared here, because the two libraries
        // phrase it differently.
        if (!decision.trusted) {
            EXPECT_FALSE(decision.reason.empty());
        }
    }
}

// The name generator goes by position: index 0 is withOpenSSL, any other is GnuTLS. Keep it in
// step with the order of the values.
INSTANTIATE_TEST_SUITE_P(Implementations, TrustPolicyTable, ::testing::Values(&withOpenSSL, &withGnuTLS),
                         [](const auto& info) { return info.index == 0 ? "OpenSSL" : "GnuTLS"; });

TEST(TrustPolicyOpenSSL, ExpiredLeafIsRefusedWithTheDateReason) {
    // The text is OpenSSL's own message for an expired certificate, so this check is made with
    // that evaluator alone.
    const auto decision = TrustPolicy::pinnedAnchor("127.0.0.1", pki().ca.der).evaluate({pki().expired.der});
    EXPECT_FALSE(decision.trusted);
    EXPECT_EQ(decision.reason, "certificate has expired");
}

// Anchors chosen for one policy stay with it: another policy made at the same
// time still has the machine's bundle.
TEST(TrustAnchors, MachineBundleDoesNotTrustTheTestCA) {
    const auto chosen = TrustPolicy::system("127.0.0.1", TrustAnchors::certificates({pki().ca.der}));
    // The first policy is evaluated before the second is made, so test anchors that leaked into
    // shared state would make the next two checks fail.
    EXPECT_TRUE(chosen.evaluate({pki().leaf.der}).trusted);
    EXPECT_FALSE(TrustPolicy::system("127.0.0.1").evaluate({pki().leaf.der}).trusted);
    EXPECT_FALSE(GnuTLSTrust::evaluate(TrustPolicy::system("127.0.0.1"), {pki().leaf.der}).trusted);
}

// A development build's extra anchors come on top of the machine's: both
// implementations trust a server under them, and an anchor file that cannot
// be read is an error, never a silent fallback.
TEST(TrustAnchors, ExtraAnchorsFromAFileAreTrustedBesidesTheMachines) {
    test::TempDir dir;
    const auto bundle = dir.path() / "anchors.pem";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before machineAnd reads it.
    std::ofstream(bundle) << pki().ca.certificatePem;
    const auto anchors = TrustAnchors::machineAnd(bundle);
    const auto policy = TrustPolicy::system("127.0.0.1", anchors);
    EXPECT_TRUE(policy.evaluate({pki().leaf.der}).trusted);
    EXPECT_TRUE(GnuTLSTrust::evaluate(policy, {pki().leaf.der}).trusted);
    // The file adds the test CA and nothing more: a leaf of another unknown CA is still refused.
    EXPECT_FALSE(policy.evaluate({pki().foreignLeaf.der}).trusted);
    const auto chosen = anchors.chosenCertificates();
    ASSERT_TRUE(chosen);
    // Looks for the CA among the others, as the list may also hold the machine's certificates and
    // its order is not part of the check.
    EXPECT_NE(std::find(chosen->begin(), chosen->end(), pki().ca.der), chosen->end());

    EXPECT_THROW(TrustAnchors::machineAnd(dir.path() / "missing.pem"), Error);
}

TEST(TrustMatchesPinnedCertificate, ComparesTheServerKeyOnly) {
    const Pki& p = pki();
    // The first certificate of the chain is the server's, and its key is what the pin's key is
    // compared with.
    EXPECT_TRUE(trustMatchesPinnedCertificate(std::vector<Bytes>{p.leaf.der, p.ca.der}, p.leaf.der));
    // The CA sent along does not count: only the server's own certificate.
    EXPECT_FALSE(trustMatchesPinnedCertificate(std::vector<Bytes>{p.leaf.der, p.ca.der}, p.ca.der));
    // Equal names and addresses do not help: the two certificates have different keys.
    EXPECT_FALSE(trustMatchesPinnedCertificate(std::vector<Bytes>{p.selfSigned.der}, p.otherSelfSigned.der));
    // An empty chain, or bytes that are no certificate on either side, count as no match instead
    // of raising an error.
    EXPECT_FALSE(trustMatchesPinnedCertificate(std::vector<Bytes>{}, p.leaf.der));
    EXPECT_FALSE(trustMatchesPinnedCertificate(std::vector<Bytes>{p.leaf.der}, toBytes("junk")));
    EXPECT_FALSE(trustMatchesPinnedCertificate(std::vector<Bytes>{toBytes("junk")}, p.leaf.der));
}

}  // namespace
}  // namespace qm
