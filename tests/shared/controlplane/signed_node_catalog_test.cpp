/*
 * Checks the verification of a signed list of nodes, from the raw envelope down to single node
 * fields. Tests build a catalog, usually change one thing before signing, and reduce the result of
 * SignedNodeCatalog::verify to one string through the fixture's outcome functions. Together they
 * fix an order: envelope size, envelope JSON, key, payload size and signature, and then the
 * catalog's content. Since callers see only the first refusal, that order decides which text
 * appears.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "devservice/peers/catalog_fixture.hpp"

namespace qm {
namespace {

// The texts are written out here instead of being taken from SignedNodeCatalog, so a change of
// wording there shows up as a failing test.
const std::string tooLarge = "Слишком большой список серверов";
const std::string badSignature = "Подпись списка серверов недействительна";
const std::string invalidCatalog = "Некорректный список серверов";
const std::string invalidIdentity = "Некорректная доменная идентичность сервера";
const std::string invalidNode = "Некорректный адрес или сертификат сервера";
const std::string accepted = "accepted";

// The present time, with a fraction that the freshness window drops.
const Date now = Date::fromUnix(1772366400.75);
constexpr std::int64_t nowSeconds = 1772366400;

// A well-formed certificate of more than 2,048 bytes.
Bytes certificateOverTheLimit() {
    test::CertificateOptions options;
    // Each name has at least 64 characters, so 40 of them bring at least 2,560 bytes before
    // anything else in the certificate is counted.
    for (int i = 0; i < 40; ++i) options.dnsNames.push_back("host-" + std::to_string(i) + std::string(50, 'a') + ".example");
    return test::makeSelfSigned(options).der;
}

class SignedNodeCatalogTest : public ::testing::Test {
protected:
    // The outcome of verifying: "accepted", a refusal text, or the error's domain.
    std::string outcome(const Bytes& signedCatalog, std::string_view mode = "", bool allowExpired = false,
                        const Bytes* key = nullptr) {
        try {
            // A null key stands for the signer's own public key, the one that matches catalogs
            // signed by the fixture.
            SignedNodeCatalog::verify(signedCatalog, key ? *key : signer.publicKey(), now, allowExpired, mode);
            return accepted;
        } catch (const Error& error) {
            // Refusals with a message give their text; JSON and crypto errors give their domain.
            // One string thus shows both the kind of failure and its reason.
            if (OstaError::isMessage(error)) return error.text();
            return error.domain();
        }
    }
    // Signs whatever it is given, valid or not, so the signature passes and the content rules
    // decide.
    std::string outcome(const NodeCatalog& catalog, std::string_view mode = "", bool allowExpired = false) {
        return outcome(signer.sign(catalog), mode, allowExpired);
    }
    // A valid catalog of two nodes, changed by `change`.
    std::string outcomeWith(const std::function<void(NodeCatalog&)>& change) {
        // The two nodes differ in id and host and are both active. A test can spoil one of them
        // without breaking the rules on uniqueness or on having an active node.
        auto catalog = test::makeCatalog({test::makeNode("n1", "203.0.113.1"), test::makeNode("n2", "198.51.100.2")}, now);
        change(catalog);
        return outcome(catalog);
    }

    test::CatalogSigner signer;
};

TEST_F(SignedNodeCatalogTest, ReturnsTheCatalogExactlyAsSigned) {
    // The ids are deliberately out of alphabetical order, so sorting the nodes would make the
    // comparison fail.
    auto catalog = test::makeCatalog({test::makeNode("b", "203.0.113.9", "draining"), test::makeNode("a", "11.0.0.1")}, now);
    catalog.nodes[1].quicPort = 8443;
    catalog.nodes[1].serverName = "node-1.example.com";
    catalog.nodes[1].tlsCertificate = test::nodeCertificate();
    const auto verified = SignedNodeCatalog::verify(signer.sign(catalog), signer.publicKey(), now, false, "");
    EXPECT_EQ(verified, catalog);  // same order, draining node kept
}

TEST_F(SignedNodeCatalogTest, SizeLimitsComeBeforeAnyOtherWork) {
    // 30,001 bytes are refused before the JSON is read; 30,000 are examined.
    EXPECT_EQ(outcome(Bytes(30001, '{')), tooLarge);
    // The JSON error shows that 30,000 bytes got past the size limit and reached the parser.
    EXPECT_EQ(outcome(Bytes(30000, '{')), "com.quillmere.json");
    Bytes signedCatalog = signer.sign(test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now));
    signedCatalog.pop_back();  // the closing brace
    const std::string pad = ",\"pad\":\"\"}";
    signedCatalog.insert(signedCatalog.end(), pad.begin(), pad.end());
    // Inserts before the last two characters, the closing quote and brace, so the filler lands
    // inside the pad string and the JSON stays valid. Acceptance also shows that an unknown key in
    // the envelope does no harm.
    signedCatalog.insert(signedCatalog.end() - 2, 30000 - signedCatalog.size(), 'x');
    ASSERT_EQ(signedCatalog.size(), 30000u);
    EXPECT_EQ(outcome(signedCatalog), accepted);

    // A payload of 20,000 bytes goes on to the signature; 20,001 is refused even
    // when validly signed.
    const auto padded = [&](std::size_t size) {
        Bytes payload = json::encodeBytes(test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now));
        // Spaces before the closing brace bring the payload to the exact size without changing its
        // meaning. The size asked for must not be below the real one, or the unsigned subtraction
        // wraps.
        payload.insert(payload.end() - 1, size - payload.size(), ' ');
        return payload;
    };
    EXPECT_EQ(outcome(signer.signPayload(padded(20000))), accepted);
    // The payload limit answers with the signature text; tooLarge belongs to the envelope's limit.
    EXPECT_EQ(outcome(signer.signPayload(padded(20001))), badSignature);
    // The key is made before the payload's size is looked at.
    const Bytes shortKey(31, 1);
    EXPECT_EQ(outcome(signer.signPayload(padded(20001)), "", false, &shortKey), "com.quillmere.crypto");
}

TEST_F(SignedNodeCatalogTest, TheSignatureCoversThePayloadBytes) {
    const auto catalog = test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now);
    const Bytes payload = json::encodeBytes(catalog);
    const Bytes signature = signer.keys.sign(payload);
    EXPECT_EQ(outcome(test::envelope(payload, signature)), accepted);

    // Parsing and writing the payload again is enough to break the signature, so it has to be
    // verified over the received bytes before they are decoded.
    Bytes reformatted = toBytes(json::parse(toString(payload)).dump(2));  // same catalog, other whitespace
    EXPECT_EQ(outcome(test::envelope(reformatted, signature)), badSignature);
    Bytes flipped = signature;
    flipped[0] ^= 1;
    EXPECT_EQ(outcome(test::envelope(payload, flipped)), badSignature);
    EXPECT_EQ(outcome(test::envelope(payload, {})), badSignature);
    const test::CatalogSigner other;
    EXPECT_EQ(outcome(other.sign(catalog)), badSignature);

    try {
        // A key of the wrong size is a crypto error and not a refusal text. It is caught here
        // directly because outcome() would give only the domain.
        SignedNodeCatalog::verify(signer.sign(catalog), Bytes(33, 1), now, false, "");
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_TRUE(CryptoError::isIncorrectKeySize(error));
    }
}

TEST_F(SignedNodeCatalogTest, MalformedJsonIsTheDecodingError) {
    // Nothing at all, an array, a missing signature, base64 without its fill, and a number where
    // text belongs. Unlike the pieces of a reserve ticket, the envelope's base64 must carry its
    // fill.
    const char* envelopes[] = {"", "[]", R"({"payload":"e30="})", R"({"payload":"e30","signature":""})",
                               R"({"payload":1,"signature":""})"};
    for (const char* text : envelopes) EXPECT_EQ(outcome(toBytes(text)), "com.quillmere.json") << text;
    // The node is written as text because a NodeCatalog could not hold ports such as "443" in
    // quotes or 443.5. PORT and CERT are replaced below.
    const std::string nodeJson = R"({"id":"n","host":"203.0.113.1","port":PORT,"certificate":"CERT","state":"active"})";
    const auto payloadWithPort = [&](const std::string& port) {
        std::string node = nodeJson;
        node.replace(node.find("PORT"), 4, port);
        node.replace(node.find("CERT"), 4, base64::encode(test::nodeCertificate()));
        return toBytes(R"({"version":1,"expiresAt":)" + std::to_string(nowSeconds + 60) + R"(,"nodes":[)" + node + "]}");
    };
    // Shows that the template itself is valid, so the refusals that follow come from the port
    // alone.
    EXPECT_EQ(outcome(signer.signPayload(payloadWithPort("443"))), accepted);
    // A port that does not fit its type fails in decoding. Port 0 does decode and is refused later
    // by the node rules, with their text.
    for (const char* port : {"70000", "-1", "\"443\"", "443.5", "null"}) {
        EXPECT_EQ(outcome(signer.signPayload(payloadWithPort(port))), "com.quillmere.json") << port;
    }
    // These payloads are correctly signed: a good signature does not spare them the decoding
    // error.
    for (const char* payload : {"", "not json", "{\"version\":1}", "[]"}) {
        EXPECT_EQ(outcome(signer.signPayload(toBytes(payload))), "com.quillmere.json") << payload;
    }
}

TEST_F(SignedNodeCatalogTest, ModeVersionAndExpiry) {
    const auto withMode = [&](std::optional<std::string> mode) {
        return test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now, std::move(mode));
    };
    EXPECT_EQ(outcome(withMode(std::nullopt), ""), accepted);
    // An empty mode and a missing one both mean the ordinary catalog. Any other mode must equal
    // the requested one exactly, upper and lower case included.
    EXPECT_EQ(outcome(withMode(""), ""), accepted);
    EXPECT_EQ(outcome(withMode("smart"), "smart"), accepted);
    EXPECT_EQ(outcome(withMode("smart"), ""), invalidCatalog);
    EXPECT_EQ(outcome(withMode(std::nullopt), "smart"), invalidCatalog);
    EXPECT_EQ(outcome(withMode("Smart"), "smart"), invalidCatalog);
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) { c.version = 0; }), invalidCatalog);
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) { c.version = -1; }), invalidCatalog);

    struct Case {
        std::int64_t expiresAt;
        bool fresh;
    };
    // The expiry must lie after the present whole second and at most 2,592,000 seconds ahead. Both
    // ends are tested one second to either side.
    const Case cases[] = {
        {nowSeconds, false},
        {nowSeconds + 1, true},
        {nowSeconds + 2592000, true},
        {nowSeconds + 2592001, false},
        {nowSeconds - 86400, false},
    };
    for (const auto& c : cases) {
        auto catalog = withMode(std::nullopt);
        catalog.expiresAt = c.expiresAt;
        EXPECT_EQ(outcome(catalog, "", false), c.fresh ? accepted : invalidCatalog) << c.expiresAt;
        // allowExpired lifts both ends of the window, so an expiry too far ahead passes as well as
        // one in the past.
        EXPECT_EQ(outcome(catalog, "", true), accepted) << c.expiresAt;
    }
    // Expiry must be positive even when the window is skipped.
    auto never = withMode(std::nullopt);
    never.expiresAt = 0;
    EXPECT_EQ(outcome(never, "", true), invalidCatalog);
}

TEST_F(SignedNodeCatalogTest, NodeCountUniquenessAndActiveNodes) {
    const auto nodes = [](std::size_t count, const char* state) {
        std::vector<VPNNode> list;
        for (std::size_t i = 0; i < count; ++i) {
            // Ids and hosts both follow the index, which keeps them distinct; repeated ones would
            // be refused before the count could be judged.
            list.push_back(test::makeNode("n" + std::to_string(i), "203.0.113." + std::to_string(i + 1), state));
        }
        return list;
    };
    EXPECT_EQ(outcome(test::makeCatalog(nodes(0, "active"), now)), invalidCatalog);
    // Eight nodes are the most allowed, and at least one must be active; its place in the list
    // does not matter, as the sixth shows below.
    EXPECT_EQ(outcome(test::makeCatalog(nodes(9, "active"), now)), invalidCatalog);
    EXPECT_EQ(outcome(test::makeCatalog(nodes(8, "active"), now)), accepted);
    EXPECT_EQ(outcome(test::makeCatalog(nodes(8, "draining"), now)), invalidCatalog);
    auto oneActive = nodes(8, "draining");
    oneActive[5].state = "active";
    EXPECT_EQ(outcome(test::makeCatalog(oneActive, now)), accepted);

    EXPECT_EQ(outcomeWith([](NodeCatalog& c) { c.nodes[1].host = c.nodes[0].host; }), invalidCatalog);
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) { c.nodes[1].id = c.nodes[0].id; }), invalidCatalog);
    // Uniqueness is checked before the nodes' own rules.
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) { c.nodes[0].host = c.nodes[1].host = "10.0.0.1"; }), invalidCatalog);
}

TEST_F(SignedNodeCatalogTest, HostsMustBePublicDottedDecimalAddresses) {
    const std::string refused[] = {
        "10.1.2.3", "100.64.0.1", "100.127.255.255", "169.254.1.1", "172.31.0.1", "172.16.0.1", "192.168.0.1",
        "127.0.0.1", "0.1.2.3", "224.0.0.1", "255.255.255.255", "node.example.com", "", "1.2.3", "1.2.3.4.5",
        "01.2.3.4", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "::ffff:1.2.3.4", std::string("11.0.0.1\0x", 10),
    };
    for (const auto& host : refused) {
        EXPECT_EQ(outcomeWith([&](NodeCatalog& c) { c.nodes[1].host = host; }), invalidNode) << host;
    }
    // Mostly the neighbours of the refused ranges: 100.63 and 100.128 lie on either side of 100.64
    // to 100.127, and 172.15 and 172.32 on either side of 172.16 to 172.31.
    for (const char* host : {"100.63.0.1", "100.128.0.1", "172.15.0.1", "172.32.0.1", "11.0.0.1", "192.167.1.1",
                             "223.255.255.255", "1.0.0.0"}) {
        EXPECT_EQ(outcomeWith([&](NodeCatalog& c) { c.nodes[1].host = host; }), accepted) << host;
    }
}

TEST_F(SignedNodeCatalogTest, NodeFields) {
    const Bytes largeCertificate = certificateOverTheLimit();
    ASSERT_GT(largeCertificate.size(), 2048u);
    // A good certificate with one byte too many: the DER must fill the field exactly.
    Bytes trailing = test::nodeCertificate();
    trailing.push_back(0);

    struct Case {
        const char* what;
        std::function<void(VPNNode&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"port 0", [](VPNNode& n) { n.port = 0; }, invalidNode},
        {"quic port 0", [](VPNNode& n) { n.quicPort = 0; }, invalidNode},
        {"quic port 1", [](VPNNode& n) { n.quicPort = 1; }, accepted},
        {"empty id", [](VPNNode& n) { n.id = ""; }, invalidNode},
        {"id of 48", [](VPNNode& n) { n.id = std::string(48, 'i'); }, accepted},
        {"id of 49", [](VPNNode& n) { n.id = std::string(49, 'i'); }, invalidNode},
        {"id of 48 two-byte characters", [](VPNNode& n) {
             n.id.clear();
             // 96 bytes but 48 characters, so the limit of 48 does not count bytes.
             for (int i = 0; i < 48; ++i) n.id += "ж";
         }, accepted},
        {"id of 48 accented characters", [](VPNNode& n) {
             n.id.clear();
             // Each round adds an "e" and a combining accent: three bytes and two code points that
             // show as one character. 48 rounds make 96 code points and still pass, so the limit
             // counts visible characters.
             for (int i = 0; i < 48; ++i) n.id += "e\xCC\x81";
         }, accepted},
        {"state", [](VPNNode& n) { n.state = "Active"; }, invalidNode},
        {"state offline", [](VPNNode& n) { n.state = "offline"; }, invalidNode},
        {"certificate too large", [&](VPNNode& n) { n.certificate = largeCertificate; }, invalidNode},
        {"certificate with trailing bytes", [&](VPNNode& n) { n.certificate = trailing; }, invalidNode},
        {"certificate not DER", [](VPNNode& n) { n.certificate = Bytes(100, 0x30); }, invalidNode},
        {"certificate empty", [](VPNNode& n) { n.certificate.clear(); }, invalidNode},
    };
    for (const auto& c : cases) {
        // Only the second node is changed. The first stays active, so a bad state is refused for
        // itself and not for want of an active node.
        EXPECT_EQ(outcomeWith([&](NodeCatalog& catalog) { c.change(catalog.nodes[1]); }), c.expected) << c.what;
    }
}

TEST_F(SignedNodeCatalogTest, DomainIdentity) {
    const auto label = [](std::size_t size) { return std::string(size, 'a'); };
    // Three labels of 63, one of 61 and three dots. Adding one "a" in the table gives a last label
    // of 62, still allowed, so that case fails on the total of 254 alone.
    const std::string longest = label(63) + "." + label(63) + "." + label(63) + "." + label(61);  // 253
    const Bytes largeCertificate = certificateOverTheLimit();

    struct Case {
        std::optional<std::string> serverName;
        std::optional<Bytes> tlsCertificate;
        std::string expected;
    };
    const Bytes good = test::nodeCertificate();
    // Name and certificate must come together: either one without the other is refused. Names need
    // at least two labels of lower-case letters, digits and inner hyphens, each of 1 to 63
    // characters, with no dot at either end.
    const Case cases[] = {
        {"node-1.example.com", good, accepted},
        {"xn--80a.example", good, accepted},
        {longest, good, accepted},
        {label(63) + ".example", good, accepted},
        {"Node.example.com", good, invalidIdentity},
        {"localhost", good, invalidIdentity},
        {label(64) + ".example", good, invalidIdentity},
        {longest + "a", good, invalidIdentity},
        {"a-.example", good, invalidIdentity},
        {"-a.example", good, invalidIdentity},
        {"a..example", good, invalidIdentity},
        {".example.com", good, invalidIdentity},
        {"example.com.", good, invalidIdentity},
        {"node.example.com\n", good, invalidIdentity},
        {"node_1.example.com", good, invalidIdentity},
        {"", good, invalidIdentity},
        {"node.example.com", std::nullopt, invalidIdentity},
        {std::nullopt, good, invalidIdentity},
        {"node.example.com", largeCertificate, invalidIdentity},
        {"node.example.com", Bytes(10, 1), invalidIdentity},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeWith([&](NodeCatalog& catalog) {
                      catalog.nodes[1].serverName = c.serverName;
                      catalog.nodes[1].tlsCertificate = c.tlsCertificate;
                  }),
                  c.expected)
            << c.serverName.value_or("(none)");
    }
}

// Nodes are examined one after another, and within a node the identity rule comes before the
// address rule. Checking one rule across all nodes first would change the text in one of these
// cases.
TEST_F(SignedNodeCatalogTest, TheFirstBrokenNodeDecidesTheText) {
    // Node 1 breaks the identity rule, node 2 the address rule.
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) {
                  c.nodes[0].serverName = "UPPER.example";
                  c.nodes[0].tlsCertificate = test::nodeCertificate();
                  c.nodes[1].host = "10.0.0.1";
              }),
              invalidIdentity);
    // One node that breaks both: the identity rule comes first.
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) {
                  // A certificate without a server name is enough to break the identity rule.
                  c.nodes[0].tlsCertificate = test::nodeCertificate();
                  c.nodes[0].port = 0;
              }),
              invalidIdentity);
    // Node 1 breaks the address rule, node 2 the identity rule.
    EXPECT_EQ(outcomeWith([](NodeCatalog& c) {
                  c.nodes[0].host = "192.168.1.1";
                  // A name without a certificate breaks the identity rule too, but the first
                  // node's address has already decided the answer.
                  c.nodes[1].serverName = "no-certificate.example";
              }),
              invalidNode);
}

}  // namespace
}  // namespace qm
