/*
 * Turns the bytes of a signed catalog into a NodeCatalog, or throws at the first check that fails.
 * The checks run from the outside in: envelope size, signature, catalog-wide rules, then the
 * fields of each node. The payload is decoded only after its signature has been accepted. The
 * helpers mostly answer yes or no, and verify chooses the error text.
 */
#include "shared/controlplane/signed_node_catalog.hpp"

#include <arpa/inet.h>
#include <cmath>
#include <set>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/der_certificate.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/text/characters.hpp"
#include "platform/text/regex.hpp"

namespace qm {
namespace {

[[noreturn]] void refuse(std::string_view text) { throw OstaError::message(std::string(text)); }

// Unix time in whole seconds, the fraction dropped; none for a time that has no
// such value.
std::optional<std::int64_t> wholeUnixSeconds(Date date) {
    const double seconds = std::trunc(date.unixSeconds());
    // The bounds sit just inside the 64-bit range, about 9.22e18, because converting a double
    // outside it is undefined behaviour.
    if (!std::isfinite(seconds) || seconds < -9.2e18 || seconds > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

bool isCertificate(const Bytes& der) {
    return der.size() <= SignedNodeCatalog::maximumCertificateSize && isDerCertificate(der);
}

bool validServerName(const std::string& name) {
    // Needs at least two lower-case labels, each starting and ending with a letter or digit:
    // "a-b.example" matches, "-a.example" and "localhost" do not.
    static const Regex dnsName("^[a-z0-9]+(?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9]+(?:[a-z0-9-]*[a-z0-9])?)+$");
    if (characterCount(name) > 253) return false;
    if (name.find('.') == std::string::npos) return false;
    if (!dnsName.matchesWhole(name)) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        // For the last label find gives npos, which min turns into the name's size; start then
        // becomes size + 1 and ends the loop. The pattern does not bound label length, hence the
        // test for 63.
        const std::size_t dot = std::min(name.find('.', start), name.size());
        if (characterCount(std::string_view(name).substr(start, dot - start)) > 63) return false;
        start = dot + 1;
    }
    return true;
}

bool validDomainIdentity(const VPNNode& node) {
    // A name without a certificate, or a certificate without a name, is refused; a node with
    // neither passes.
    if (!node.serverName) return !node.tlsCertificate;
    return node.tlsCertificate && validServerName(*node.serverName) && isCertificate(*node.tlsCertificate);
}

// A public IPv4 address in dotted-decimal form: accepted by the system's
// parser, four decimal parts of 0 to 255, outside the private, loopback,
// link-local, shared, multicast and reserved ranges.
bool validHost(const std::string& host) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    // inet_pton stops at the first NUL; reading every part as digits only also
    // refuses a hidden tail after one.
    int octets[4] = {};
    int count = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const auto part = std::string_view(host).substr(start, dot - start);
        // The count test comes before the write to octets[count], so a fifth part cannot overrun
        // the array. At most three digits keeps value at 999 or less. An empty part catches
        // leading, doubled and trailing dots.
        if (count == 4 || part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        octets[count++] = value;
        start = dot + 1;
    }
    if (count != 4) return false;
    const int a = octets[0];
    const int b = octets[1];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    return true;
}

bool validNodeFields(const VPNNode& node) {
    if (node.port == 0) return false;
    // A missing QUIC port is accepted, but one that is present must not be zero.
    if (node.quicPort && *node.quicPort == 0) return false;
    const auto idLength = characterCount(node.id);
    if (idLength < 1 || idLength > 48) return false;
    if (node.state != "active" && node.state != "draining") return false;
    return isCertificate(node.certificate);
}

}  // namespace

NodeCatalog SignedNodeCatalog::verify(const Bytes& signedCatalog, const Bytes& publicKey, Date now, bool allowExpired,
                                      std::string_view mode) {
    if (signedCatalog.size() > maximumSignedSize) refuse(tooLargeText);
    const auto envelope = json::decodeBytes<SignedNodeCatalog>(signedCatalog, json::Coder::platform());
    const auto key = Ed25519PublicKey::fromRaw(publicKey);
    if (envelope.payload.size() > maximumPayloadSize) refuse(badSignatureText);
    // The signature covers the payload bytes as delivered, so they must not be re-encoded before
    // this check.
    if (!key.isValidSignature(envelope.signature, envelope.payload)) refuse(badSignatureText);
    auto catalog = json::decodeBytes<NodeCatalog>(envelope.payload, json::Coder::platform());

    // A missing mode counts as the empty one, so a "smart" catalog is refused where "" is
    // expected, and the reverse. This holds even with allowExpired.
    if (catalog.mode.value_or("") != mode || catalog.version <= 0 || catalog.expiresAt <= 0) {
        refuse(invalidCatalogText);
    }
    if (!allowExpired) {
        const auto earliest = wholeUnixSeconds(now);
        const auto latest = wholeUnixSeconds(now + static_cast<double>(maximumLifetime));
        // With now at 1000.9 the bounds become 1000 and 2593000, so expiresAt may be 1001 to
        // 2593000 inclusive. A time with no whole-second value refuses the catalog.
        if (!earliest || !latest || catalog.expiresAt <= *earliest || catalog.expiresAt > *latest) {
            refuse(invalidCatalogText);
        }
    }
    if (catalog.nodes.empty() || catalog.nodes.size() > maximumNodes) refuse(invalidCatalogText);
    // The sets hold views into the strings of catalog.nodes, so the nodes must not be changed or
    // moved while the sets are in use.
    std::set<std::string_view> ids;
    std::set<std::string_view> hosts;
    bool anyActive = false;
    for (const auto& node : catalog.nodes) {
        if (!ids.insert(node.id).second || !hosts.insert(node.host).second) refuse(invalidCatalogText);
        anyActive = anyActive || node.state == "active";
    }
    // A catalog whose nodes are all draining is refused as a whole.
    if (!anyActive) refuse(invalidCatalogText);

    for (const auto& node : catalog.nodes) {
        // One bad node rejects the whole catalog instead of being dropped from it. The domain
        // identity is tested first, so its text is the one reported when a node's host is wrong
        // too.
        if (!validDomainIdentity(node)) refuse(invalidDomainIdentityText);
        if (!validHost(node.host) || !validNodeFields(node)) refuse(invalidNodeText);
    }
    return catalog;
}

}  // namespace qm
