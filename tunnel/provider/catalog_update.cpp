/*
 * Judges a pushed catalog through a row of gates: signature, version, then the reserve rules. A
 * failed gate returns at once with its own outcome, and a catalog that passes them all fills the
 * remaining fields. The result is a plain value, so the caller does the storing and reconnecting.
 * A second call with the looked-up addresses repeats the signature and version checks against the
 * state it is given then.
 */
#include "tunnel/provider/catalog_update.hpp"

#include <algorithm>

#include "platform/core/error.hpp"
#include "platform/core/osta_error.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"

namespace qm {

namespace {

// A new certificate on the same host and port already makes it a different connection.
bool sameConnection(const VPNNode& a, const VPNNode& b) {
    return a.id == b.id && a.host == b.host && a.port == b.port && a.certificate == b.certificate;
}

CatalogUpdate ignored(const std::string& text) {
    CatalogUpdate update;
    update.outcome = CatalogUpdate::Outcome::ignored;
    update.logLine = "Catalog ignored: " + text;
    return update;
}

}  // namespace

CatalogUpdate CatalogUpdate::evaluate(const Bytes& data, const Current& current, Date now, const std::optional<std::set<std::string>>& reserveAddresses) {
    NodeCatalog verified;
    try {
        verified = SignedNodeCatalog::verify(data, current.catalogKey, now, false, current.smartMode ? "smart" : "");
    } catch (const Error& error) {
        return ignored(error.text());
    }
    // A catalog of the version already held, 7 against 7, is not newer; with none held the version
    // must be above 0.
    const bool newer = current.catalog ? verified.version > current.catalog->version : verified.version > 0;
    if (!newer) return CatalogUpdate{};

    CatalogUpdate update;
    update.nodes = verified.nodes;
    // Taken before the reserve filter, so the hosts of nodes dropped below still count as known
    // endpoints.
    for (const auto& node : verified.nodes) update.knownEndpoints.insert(node.host);

    if (current.reserveURL) {
        if (!reserveAddresses) {
            CatalogUpdate pending;
            pending.outcome = Outcome::needsReserveAddresses;
            return pending;
        }
        if (reserveAddresses->empty()) return ignored(std::string(reserveAddressText));
        update.knownEndpoints.insert(reserveAddresses->begin(), reserveAddresses->end());
        // Without a reserve node id the comparison is true for every node, so the list ends up
        // empty and the catalog is ignored.
        std::erase_if(update.nodes, [&](const VPNNode& node) { return node.id != current.reserveNodeID; });
        if (update.nodes.empty()) return ignored(std::string(reserveNodeMissingText));
    }

    // The running connection's endpoint stays outside the tunnel even when its
    // node has left the catalog.
    if (current.currentNode) update.knownEndpoints.insert(current.currentNode->host);
    update.outcome = Outcome::adopted;
    update.logLine = "Catalog accepted version=" + std::to_string(verified.version) +
                     " nodes=" + std::to_string(verified.nodes.size());
    update.storeKey = std::string(current.smartMode ? smartDefaultsKey : defaultsKey);
    // Tested against the filtered list; without a node in use it stays false.
    update.currentNodeGone =
        current.currentNode && std::none_of(update.nodes.begin(), update.nodes.end(), [&](const VPNNode& node) {
            return sameConnection(node, *current.currentNode);
        });
    // Moved last, because the log line above still reads `verified`.
    update.catalog = std::move(verified);
    return update;
}

ReserveConfiguration CatalogUpdate::reserveRecord(const Current& current, Date now) {
    ReserveConfiguration reserve;
    reserve.enabled = true;
    reserve.limitBytes = 1;
    reserve.url = current.reserveURL;
    reserve.nodeID = current.reserveNodeID;
    reserve.ticket = current.reserveTicket;
    reserve.expiresAt = now + 60;
    return reserve;
}

}  // namespace qm
