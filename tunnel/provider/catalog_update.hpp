#pragma once

// What a node catalog pushed over the data channel does to the running
// tunnel: verified with the tunnel's catalog key, taken only when its version
// moves forward, filtered to the reserve node in reserve mode, and then
// adopted, stored for the next start and, when the node in use left the
// catalog, answered with a reconnect. Evaluation is pure: in reserve mode it
// needs the reserve entry's addresses, which the provider looks up without
// blocking its state queue and then evaluates the catalog again with them.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/url.hpp"
#include "shared/controlplane/node_catalog.hpp"
#include "shared/controlplane/reserve_configuration.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

struct CatalogUpdate {
    // What the provider holds when the catalog arrives.
    struct Current {
        std::optional<NodeCatalog> catalog;
        Bytes catalogKey;
        bool smartMode = false;
        std::optional<Url> reserveURL;
        std::optional<std::string> reserveNodeID;
        std::optional<std::string> reserveTicket;
        std::optional<VPNNode> currentNode;
    };
    enum class Outcome {
        ignored,   // verification or the reserve rules failed: log `logLine` at error level
        notNewer,  // dropped without a word
        adopted,   // take the fields below, store, log `logLine`, maybe reconnect
        // Verified and newer, in reserve mode without the entry's addresses:
        // look up reserveRecord()'s host and evaluate again with them.
        needsReserveAddresses,
    };

    static constexpr std::string_view reserveAddressText = "Не удалось найти адрес запасного входа";
    static constexpr std::string_view reserveNodeMissingText = "Резервный сервер отсутствует в каталоге";
    static constexpr std::string_view smartDefaultsKey = "smartNodeCatalog";
    static constexpr std::string_view defaultsKey = "nodeCatalog";

    Outcome outcome = Outcome::notNewer;
    // "Catalog ignored: <text>" or "Catalog accepted version=<v> nodes=<n>".
    std::string logLine;
    // For `adopted`: the new catalog, the nodes to use (every node of the
    // catalog, or only the reserve node), the endpoints to keep outside the
    // tunnel (their hosts, the reserve entry's addresses and the current
    // node's host), the defaults key to store the received bytes under, and
    // whether the node in use is gone (same id, host, port and certificate
    // nowhere in `nodes`), so the tunnel must move to another.
    NodeCatalog catalog;
    std::vector<VPNNode> nodes;
    std::set<std::string> knownEndpoints;
    std::string storeKey;
    bool currentNodeGone = false;

    // Judges `data` (the JSON of the pushed signed catalog) at `now`, in
    // reserve mode with the numeric addresses of the reserve entry's host
    // (none yet: `needsReserveAddresses`; empty: the host did not resolve).
    // Never throws.
    static CatalogUpdate evaluate(const Bytes& data, const Current& current, Date now,
                                  const std::optional<std::set<std::string>>& reserveAddresses = std::nullopt);
    // The record whose host is looked up: the reserve URL, node and ticket,
    // enabled, a limit of 1 byte, nothing used or reserved, expiring 60 s from
    // `now`.
    static ReserveConfiguration reserveRecord(const Current& current, Date now);
};

}  // namespace qm
