#pragma once

// The DNS configuration of one network link (the tunnel's device): its
// servers, the domains whose names it resolves, and whether it resolves
// every other name too. The system's resolver (systemd-resolved) holds it;
// tests use a recording stand-in.

#include <optional>
#include <string>
#include <vector>

#include "platform/netconfig/tunnel_network_settings.hpp"

namespace qm {

struct LinkDnsSettings {
    std::vector<std::string> servers;
    // Domain names, without the "~" prefix; "." is the root (every name).
    std::vector<std::string> domains;
    // Domains used only to route lookups, never as search suffixes.
    bool routingOnly = true;
    // The link resolves names that no more specific link claims.
    bool defaultRoute = false;

    bool operator==(const LinkDnsSettings&) const = default;

    // The tunnel's DNS settings in the resolver's terms: match domains [""]
    // route every name to the servers (root domain plus default route); a
    // list routes those domains; no list routes none, so the servers are
    // used only for lookups that name them. Throws an Error for a server
    // that is not a numeric address.
    static LinkDnsSettings from(const DNSSettings& settings);
};

class LinkDns {
public:
    virtual ~LinkDns() = default;
    // Replaces the link's servers, domains and default-route flag. Throws an
    // Error when the resolver refuses or cannot be reached.
    virtual void set(int interfaceIndex, const LinkDnsSettings& settings) = 0;
    // Drops everything set for the link. Throws as set() does.
    virtual void revert(int interfaceIndex) = 0;
};

}  // namespace qm
