#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "shared/controlplane/node_catalog.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::test {

// A DER node certificate made once per test process (self-signed, P-256).
const Bytes& nodeCertificate();

// An "active" node at a public test address with port 443 and nodeCertificate().
VPNNode makeNode(std::string id, std::string host, std::string state = "active");

// A catalog of version 1 that expires one day after `now`.
NodeCatalog makeCatalog(std::vector<VPNNode> nodes, Date now, std::optional<std::string> mode = std::nullopt);

// Signs catalogs the way the service does, with a key pair made at test time.
struct CatalogSigner {
    Ed25519KeyPair keys = Ed25519KeyPair::generate();

    const Bytes& publicKey() const { return keys.publicKey; }
    // The JSON text of a SignedNodeCatalog whose payload is the catalog's JSON.
    Bytes sign(const NodeCatalog& catalog) const;
    // The same for any payload bytes (malformed or padded ones included).
    Bytes signPayload(const Bytes& payload) const;
};

// The JSON text of a SignedNodeCatalog with the given payload and signature.
Bytes envelope(const Bytes& payload, const Bytes& signature);

}  // namespace qm::test
