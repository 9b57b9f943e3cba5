#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

// The node list inside a signed catalog, as SignedNodeCatalog::verify returns it.
struct NodeCatalog {
    // Absent or empty for the ordinary catalog, "smart" for the smart-mode one.
    std::optional<std::string> mode;
    std::int64_t version = 0;
    // Unix time in seconds after which the catalog is stale.
    std::int64_t expiresAt = 0;
    std::vector<VPNNode> nodes;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("mode", &NodeCatalog::mode), json::field("version", &NodeCatalog::version),
                          json::field("expiresAt", &NodeCatalog::expiresAt), json::field("nodes", &NodeCatalog::nodes)};
    }
    bool operator==(const NodeCatalog&) const = default;
};

}  // namespace qm
