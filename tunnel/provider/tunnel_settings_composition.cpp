/*
 * Builds one complete TunnelNetworkSettings value from a welcome and keeps no state between calls.
 * compose sorts the endpoint texts by address family, fills the included and excluded route lists
 * for the chosen column, adds the endpoint host routes to the excluded side and attaches DNS last.
 * The lists stay locals until the end, so that each step can still append to them. maskFromPrefix
 * bridges two notations: IPv4 routes carry a dotted mask, IPv6 routes a prefix length.
 */
#include "tunnel/provider/tunnel_settings_composition.hpp"

#include <algorithm>

namespace qm {

namespace {

bool hasColon(const std::string& text) { return text.find(':') != std::string::npos; }

struct FixedRange {
    const char* destination;
    const char* mask;
};

// Local, link-local, carrier-grade NAT, benchmark and multicast ranges stay
// on the machine's own network in a full tunnel.
constexpr FixedRange fixedIPv4Exclusions[] = {
    {"10.0.0.0", "255.0.0.0"},     {"100.64.0.0", "255.192.0.0"}, {"169.254.0.0", "255.255.0.0"},
    {"172.16.0.0", "255.240.0.0"}, {"192.0.0.0", "255.255.255.0"}, {"192.168.0.0", "255.255.0.0"},
    {"198.18.0.0", "255.254.0.0"}, {"224.0.0.0", "224.0.0.0"},
};

constexpr std::pair<const char*, std::int64_t> fixedIPv6Exclusions[] = {
    {"::", 3}, {"fc00::", 7}, {"fe80::", 10}, {"ff00::", 8}};

}  // namespace

std::string TunnelSettingsComposition::maskFromPrefix(std::int64_t prefix) {
    // Clamped first: a prefix near the ends of its type would overflow below.
    const auto length = std::clamp<std::int64_t>(prefix, 0, 32);
    std::string mask;
    for (int i = 0; i < 4; ++i) {
        const auto n = std::clamp<std::int64_t>(length - 8 * i, 0, 8);
        const auto octet = (255u << (8 - n)) & 0xFFu;
        if (i > 0) mask += '.';
        mask += std::to_string(octet);
    }
    return mask;
}

TunnelNetworkSettings TunnelSettingsComposition::compose(const TunnelWelcome& welcome,
                                                         const std::set<std::string>& endpoints,
                                                         const std::string& tunnelRemoteAddress, bool fullTunnel) {
    // A std::set iterates in ascending text order, the order endpoint routes
    // are added in.
    std::vector<std::string> endpointsV4;
    std::vector<std::string> endpointsV6;
    for (const auto& endpoint : endpoints) {
        if (isValidAddress(endpoint, AddressFamily::ipv4)) endpointsV4.push_back(endpoint);
        if (isValidAddress(endpoint, AddressFamily::ipv6)) endpointsV6.push_back(endpoint);
    }
    auto isEndpoint = [&endpoints](const std::string& address) { return endpoints.contains(address); };

    TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = tunnelRemoteAddress;
    settings.mtu = welcome.mtu;

    IPv4Settings v4;
    v4.addresses = {welcome.ipv4};
    v4.subnetMasks = {"255.255.255.255"};
    std::vector<IPv4Route> includedV4;
    std::vector<IPv4Route> excludedV4;
    IPv6Settings v6;
    v6.addresses = {welcome.ipv6};
    v6.networkPrefixLengths = {128};
    std::vector<IPv6Route> includedV6;
    // Has no value until something needs excluding: a services tunnel without IPv6 endpoints
    // passes on no list at all rather than an empty one.
    std::optional<std::vector<IPv6Route>> excludedV6;

    if (fullTunnel) {
        includedV4.push_back(IPv4Route::defaultRoute());
        for (const auto& range : fixedIPv4Exclusions) excludedV4.push_back({range.destination, range.mask});
        includedV6.push_back(IPv6Route::defaultRoute());
        excludedV6.emplace();
        for (const auto& [destination, prefix] : fixedIPv6Exclusions) excludedV6->push_back({destination, prefix});
    } else {
        // The welcome mixes both families in one list, so it is walked twice, told apart by the
        // colon. A route whose address is an endpoint is skipped in both passes and appears only
        // among the exclusions below.
        for (const auto& route : welcome.routes) {
            if (hasColon(route.address) || isEndpoint(route.address)) continue;
            includedV4.push_back({route.address, maskFromPrefix(route.prefix)});
        }
        for (const auto& route : welcome.routes) {
            if (!hasColon(route.address) || isEndpoint(route.address)) continue;
            includedV6.push_back({route.address, route.prefix});
        }
    }
    for (const auto& endpoint : endpointsV4) excludedV4.push_back({endpoint, "255.255.255.255"});
    if (!endpointsV6.empty()) {
        // In a full tunnel the list already holds the fixed ranges, and a second emplace would
        // wipe them.
        if (!excludedV6) excludedV6.emplace();
        for (const auto& endpoint : endpointsV6) excludedV6->push_back({endpoint, 128});
    }

    // Without a DNS server in the welcome no DNS settings are made, not even in a full tunnel,
    // although there the welcome's own server is replaced by the fixed one.
    if (welcome.dnsServer) {
        DNSSettings dns;
        const std::string server = fullTunnel ? fullTunnelDNSServer : *welcome.dnsServer;
        dns.servers = {server};
        if (fullTunnel) {
            dns.matchDomains = std::vector<std::string>{""};
        } else {
            dns.matchDomains = welcome.domainRules;
        }
        dns.matchDomainsNoSearch = true;
        settings.dnsSettings = std::move(dns);
        // The host route sends queries to this server into the tunnel even when no route of the
        // welcome covers its address.
        includedV4.push_back({server, "255.255.255.255"});
    }

    v4.includedRoutes = std::move(includedV4);
    v4.excludedRoutes = std::move(excludedV4);
    v6.includedRoutes = std::move(includedV6);
    v6.excludedRoutes = std::move(excludedV6);
    settings.ipv4Settings = std::move(v4);
    settings.ipv6Settings = std::move(v6);
    return settings;
}

}  // namespace qm
