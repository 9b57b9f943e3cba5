/*
 * Checks tunnel settings and turns them into a plan of binary addresses and routes.
 * RoutingPlan::from parses text through parseAddress, turns masks into prefix lengths, and reduces
 * route destinations to their networks before using them as map keys. Included and excluded routes
 * are gathered apart and merged at the end. Anything invalid throws with EINVAL, so a caller never
 * gets a partial plan.
 */
#include "platform/netconfig/routing_plan.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include "platform/core/error.hpp"

namespace qm {

namespace {

Error invalid(const std::string& what) {
    return Error(std::string(netconfigErrorDomain), EINVAL, "Invalid network settings: " + what);
}

RoutingPlan::Prefix parseOrThrow(const std::string& text, RoutingPlan::Family family, const char* what) {
    auto parsed = parseAddress(text);
    // A valid address of the other family is refused too, so an IPv6 address cannot slip into the
    // IPv4 settings.
    if (!parsed || parsed->family != family) throw invalid(std::string(what) + " \"" + text + "\"");
    return *parsed;
}

// Clears the host bits, so the kernel takes the network as given.
RoutingPlan::Prefix network(RoutingPlan::Prefix prefix, std::int64_t length) {
    const auto bits = static_cast<std::int64_t>(prefix.size() * 8);
    if (length < 0 || length > bits) throw invalid("prefix length " + std::to_string(length));
    prefix.length = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto kept = std::clamp<std::int64_t>(length - static_cast<std::int64_t>(i) * 8, 0, 8);
        prefix.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> kept);
    }
    return prefix;
}

// A dotted mask must be contiguous ones, then zeros.
std::int64_t maskLength(const std::string& mask) {
    const auto parsed = parseOrThrow(mask, RoutingPlan::Family::ipv4, "subnet mask");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | parsed.bytes[i];
    const int ones = std::countl_one(value);
    if (ones < 32 && (value << ones) != 0) throw invalid("subnet mask \"" + mask + "\"");
    return ones;
}

}  // namespace

std::optional<RoutingPlan::Prefix> parseAddress(const std::string& text) {
    RoutingPlan::Prefix prefix;
    // A colon occurs in every IPv6 address and in no IPv4 one, so it picks the parser. The result
    // has the full length, 32 or 128, which callers narrow when they have a mask or prefix length.
    if (text.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, text.c_str(), prefix.bytes.data()) != 1) return std::nullopt;
        prefix.family = RoutingPlan::Family::ipv4;
        prefix.length = 32;
    } else {
        if (inet_pton(AF_INET6, text.c_str(), prefix.bytes.data()) != 1) return std::nullopt;
        prefix.family = RoutingPlan::Family::ipv6;
        prefix.length = 128;
    }
    return prefix;
}

std::string RoutingPlan::Prefix::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == Family::ipv4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(length);
}

RoutingPlan RoutingPlan::from(const TunnelNetworkSettings& settings) {
    RoutingPlan plan;
    plan.mtu = settings.mtu;
    // 68 is the smallest MTU IPv4 permits, and 65535 the largest length an IPv4 header can state.
    if (plan.mtu && (*plan.mtu < 68 || *plan.mtu > 65535)) throw invalid("MTU " + std::to_string(*plan.mtu));
    std::map<Prefix, RouteKind> included;
    std::map<Prefix, RouteKind> excluded;

    if (const auto& v4 = settings.ipv4Settings) {
        if (v4->addresses.size() != v4->subnetMasks.size()) throw invalid("IPv4 addresses without their masks");
        for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
            auto address = parseOrThrow(v4->addresses[i], Family::ipv4, "IPv4 address");
            // The host bits stay, unlike in routes: this is the device's own address, not a
            // network.
            address.length = static_cast<std::uint8_t>(maskLength(v4->subnetMasks[i]));
            plan.addresses.push_back(address);
        }
        auto add = [](std::map<Prefix, RouteKind>& into, const std::vector<IPv4Route>& routes, RouteKind kind) {
            for (const auto& route : routes) {
                auto destination = parseOrThrow(route.destinationAddress, Family::ipv4, "IPv4 route");
                into[network(destination, maskLength(route.destinationSubnetMask))] = kind;
            }
        };
        if (v4->includedRoutes) add(included, *v4->includedRoutes, RouteKind::viaTunnel);
        if (v4->excludedRoutes) add(excluded, *v4->excludedRoutes, RouteKind::excluded);
    }
    if (const auto& v6 = settings.ipv6Settings) {
        if (v6->addresses.size() != v6->networkPrefixLengths.size()) {
            throw invalid("IPv6 addresses without their prefix lengths");
        }
        for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
            auto address = parseOrThrow(v6->addresses[i], Family::ipv6, "IPv6 address");
            const auto length = v6->networkPrefixLengths[i];
            // Checked before the narrowing cast, which would turn 256 into 0.
            if (length < 0 || length > 128) throw invalid("prefix length " + std::to_string(length));
            address.length = static_cast<std::uint8_t>(length);
            plan.addresses.push_back(address);
        }
        auto add = [](std::map<Prefix, RouteKind>& into, const std::vector<IPv6Route>& routes, RouteKind kind) {
            for (const auto& route : routes) {
                auto destination = parseOrThrow(route.destinationAddress, Family::ipv6, "IPv6 route");
                into[network(destination, route.destinationNetworkPrefixLength)] = kind;
            }
        };
        if (v6->includedRoutes) add(included, *v6->includedRoutes, RouteKind::viaTunnel);
        if (v6->excludedRoutes) add(excluded, *v6->excludedRoutes, RouteKind::excluded);
    }
    plan.routes = std::move(included);
    // An exclusion wins over an inclusion of the very same prefix. Overlapping prefixes of
    // different lengths both stay, and the kernel picks the longest match.
    for (const auto& [prefix, kind] : excluded) plan.routes[prefix] = kind;
    return plan;
}

}  // namespace qm
