/*
 * Makes node catalogs and signs them for tests. makeNode() and makeCatalog() build the plain
 * values, and CatalogSigner encodes, signs and wraps them through envelope().
 */
#include "devservice/peers/catalog_fixture.hpp"

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"

namespace qm::test {

const Bytes& nodeCertificate() {
    // The static is initialised on the first call only, so every node made here carries the same
    // certificate and the returned reference stays valid.
    static const Bytes certificate = [] {
        CertificateOptions options;
        options.commonName = "node.quillmere.test";
        return makeSelfSigned(options).der;
    }();
    return certificate;
}

VPNNode makeNode(std::string id, std::string host, std::string state) {
    VPNNode node;
    node.id = std::move(id);
    node.host = std::move(host);
    node.port = 443;
    node.certificate = nodeCertificate();
    node.state = std::move(state);
    return node;
}

NodeCatalog makeCatalog(std::vector<VPNNode> nodes, Date now, std::optional<std::string> mode) {
    NodeCatalog catalog;
    catalog.mode = std::move(mode);
    catalog.version = 1;
    catalog.expiresAt = static_cast<std::int64_t>(now.unixSeconds()) + 86400;
    catalog.nodes = std::move(nodes);
    return catalog;
}

Bytes envelope(const Bytes& payload, const Bytes& signature) {
    return json::encodeBytes(SignedNodeCatalog{payload, signature});
}

Bytes CatalogSigner::sign(const NodeCatalog& catalog) const { return signPayload(json::encodeBytes(catalog)); }

// The signature covers exactly the bytes placed in the envelope; encoding the payload again in
// between could break it.
Bytes CatalogSigner::signPayload(const Bytes& payload) const { return envelope(payload, keys.sign(payload)); }

}  // namespace qm::test
