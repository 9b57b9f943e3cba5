/*
 * Answers for one site from a stored tunnel record: siteStatus rules on the record's age first,
 * then derives the connection and route from running, ready and mode, with matches deciding where
 * the mode leaves it to the domain list.
 */
#include "shared/connectionstate/browser_tunnel_state.hpp"

namespace qm {

bool BrowserTunnelState::matches(std::string_view domain) const {
    for (const auto& entry : domains) {
        if (domain == entry) return true;
        // A subdomain: the entry's text with a dot right before it.
        if (domain.size() > entry.size() && domain.ends_with(entry) &&
            domain[domain.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

json::Json BrowserTunnelState::siteStatus(std::string_view domain, Date now) const {
    const double age = now - sampledAt;
    // Written so that an age that is not a number is stale too.
    const bool fresh = age >= 0 && age <= freshSeconds;
    json::Json status = json::Json::object();
    if (!fresh) {
        status["connection"] = "unknown";
        status["route"] = "unknown";
        return status;
    }

    const bool matched = matches(domain);
    std::string connection;
    std::string route;
    if (!running) {
        connection = "disconnected";
        route = "direct";
    } else if (!ready) {
        connection = "connecting";
        route = "unknown";
    } else {
        connection = "connected";
        if (mode == "smart") {
            route = "smart";
        } else if (mode == "reserve") {
            route = "reserve";
        } else if (mode == "full") {
            route = "vpn";
        } else {
            route = matched ? "vpn" : "direct";
        }
    }
    status["connection"] = connection;
    status["route"] = route;
    // Narrower than the route: an unknown mode also routes by the list but never sets this.
    status["ruleApplied"] = running && ready && mode == "services" && matched;
    status["node"] = node;
    status["mode"] = mode;
    status["sampledAt"] = sampledAt.unixSeconds();
    return status;
}

}  // namespace qm
