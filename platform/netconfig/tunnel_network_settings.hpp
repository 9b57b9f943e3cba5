#pragma once

// The network settings of a tunnel as the provider composes them: the
// device's addresses, the MTU, the routes that go into the tunnel or stay
// outside it, and the DNS configuration. An unset list and an empty list
// differ (an unset list leaves that part alone, an empty one installs
// nothing), as do a route of 0.0.0.0/0 given by a node and the default-route
// marker of a full tunnel (both route everything; the marker says who asked).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct IPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;
    bool isDefault = false;

    bool operator==(const IPv4Route&) const = default;
    // 0.0.0.0/0, marked as the default route.
    static IPv4Route defaultRoute();
};

struct IPv6Route {
    std::string destinationAddress;
    std::int64_t destinationNetworkPrefixLength = 0;
    bool isDefault = false;

    bool operator==(const IPv6Route&) const = default;
    // ::/0, marked as the default route.
    static IPv6Route defaultRoute();
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::optional<std::vector<IPv4Route>> includedRoutes;
    std::optional<std::vector<IPv4Route>> excludedRoutes;

    bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<std::int64_t> networkPrefixLengths;
    std::optional<std::vector<IPv6Route>> includedRoutes;
    std::optional<std::vector<IPv6Route>> excludedRoutes;

    bool operator==(const IPv6Settings&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    // [""] means every domain; unset means no domain is routed to the servers.
    std::optional<std::vector<std::string>> matchDomains;
    bool matchDomainsNoSearch = false;

    bool operator==(const DNSSettings&) const = default;
};

struct TunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<std::int64_t> mtu;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;

    bool operator==(const TunnelNetworkSettings&) const = default;
};

}  // namespace qm
