#pragma once

// What the kernel must hold for one set of tunnel network settings: the
// device's addresses and MTU and the routes of the tunnel's own routing
// table. Routes into the tunnel go via the device; excluded routes are
// `throw` routes, so a lookup that meets one falls through to the main table
// (where the physical network routes it). Every address is checked here,
// before anything reaches the kernel.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/netconfig/tunnel_network_settings.hpp"

namespace qm {

struct RoutingPlan {
    enum class Family : std::uint8_t { ipv4, ipv6 };

    // An address or network in binary form; IPv4 uses the first 4 bytes.
    struct Prefix {
        Family family = Family::ipv4;
        std::array<std::uint8_t, 16> bytes{};
        std::uint8_t length = 0;

        auto operator<=>(const Prefix&) const = default;
        std::size_t size() const noexcept { return family == Family::ipv4 ? 4 : 16; }
        std::string text() const;
    };

    enum class RouteKind : std::uint8_t { viaTunnel, excluded };

    std::vector<Prefix> addresses;
    std::optional<std::int64_t> mtu;
    // One route per network: where included and excluded routes name the
    // same network, the exclusion wins.
    std::map<Prefix, RouteKind> routes;

    bool operator==(const RoutingPlan&) const = default;

    // Throws an Error (domain netconfigErrorDomain, code EINVAL) naming the
    // first address, mask or prefix that is not valid.
    static RoutingPlan from(const TunnelNetworkSettings& settings);
};

inline constexpr std::string_view netconfigErrorDomain = "com.quillmere.netconfig";

// Parses a numeric address of either family (inet_pton); none when invalid.
std::optional<RoutingPlan::Prefix> parseAddress(const std::string& text);

}  // namespace qm
