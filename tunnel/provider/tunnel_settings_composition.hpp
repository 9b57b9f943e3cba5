#pragma once

// How a node's welcome becomes the tunnel's network settings: the full
// tunnel (everything into the tunnel but local ranges and the node
// endpoints) or the services column (only the welcome's routes). The
// endpoints of the nodes and of the reserve entry always stay outside the
// tunnel as host routes, in both families and both columns, and are never
// among the included routes: otherwise the transport's own connection could
// be routed into the tunnel it carries.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/netconfig/tunnel_network_settings.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {

struct TunnelSettingsComposition {
    // The DNS server of a full tunnel.
    static constexpr const char* fullTunnelDNSServer = "1.1.1.1";

    // `fullTunnel` chooses the column; `endpoints` are numeric addresses
    // (texts that are not are ignored: a name cannot be a route, so the
    // provider adds the address its channel actually reached).
    static TunnelNetworkSettings compose(const TunnelWelcome& welcome, const std::set<std::string>& endpoints,
                                         const std::string& tunnelRemoteAddress, bool fullTunnel);

    // The dotted IPv4 mask of a prefix length, clamped to 0...32.
    static std::string maskFromPrefix(std::int64_t prefix);
};

}  // namespace qm
