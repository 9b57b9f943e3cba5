#pragma once

// What a node catalog pushed over the data channel does to the running
// tunnel: verified with the tunnel's catalog key, taken only when its version
// moves forward, filtered to the reserve node in reserve mode, and then
// adopted, stored for the next start and, when the node in use left the
// catalog, answered with a reconnect. Evaluation is pure but for the reserve
// host's address lookup; the provider applies the result on its state queue.

#include <functional>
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
    // The numeric addresses of the reserve entry's host.
    using Resolver = std::function<std::set<std::string>(const ReserveConfiguration&)>;

    enum class Outcome {
        ignored,   // verification or the reserve rules failed: log `logLine` at error level
        notNewer,  // dropped without a word
        adopted,   // take the fields below, store, log `logLine`, maybe reconnect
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

    // Judges `data` (the JSON of the pushed signed catalog) at `now`. Never
    // throws. `resolve` defaults to the system resolver (blocking).
    static CatalogUpdate evaluate(const Bytes& data, const Current& current, Date now, const Resolver& resolve = {});
};

}  // namespace qm
