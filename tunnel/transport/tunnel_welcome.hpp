#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"

namespace qm {

// One network routed into the tunnel.
struct TunnelRoute {
    std::string address;
    std::int64_t prefix = 0;

    bool operator==(const TunnelRoute&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("address", &TunnelRoute::address), json::field("prefix", &TunnelRoute::prefix)};
    }
};

// The node's settings for one connection: the first frame of every tunnel
// stream, and the body of every policy revision.
struct TunnelWelcome {
    std::int64_t version = 0;
    std::string ipv4;
    std::string ipv6;
    std::int64_t mtu = 0;
    std::vector<TunnelRoute> routes;
    std::string policyVersion;
    std::optional<std::string> dnsServer;
    std::optional<std::vector<std::string>> domainRules;
    std::optional<std::string> fullTunnelUntil;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("version", &TunnelWelcome::version),
                          json::field("ipv4", &TunnelWelcome::ipv4),
                          json::field("ipv6", &TunnelWelcome::ipv6),
                          json::field("mtu", &TunnelWelcome::mtu),
                          json::field("routes", &TunnelWelcome::routes),
                          json::field("policyVersion", &TunnelWelcome::policyVersion),
                          json::field("dnsServer", &TunnelWelcome::dnsServer),
                          json::field("domainRules", &TunnelWelcome::domainRules),
                          json::field("fullTunnelUntil", &TunnelWelcome::fullTunnelUntil)};
    }

    // Throws OstaError::permanent with the text of the first rule that fails.
    // `now` is the current wall-clock time, for the full-tunnel deadline.
    void validate(Date now) const;

    // True when applying `other` would give the same network settings
    // (addresses, MTU, routes and domain rules in any order, DNS server, and
    // whether a full-tunnel lease is active at `now`).
    bool hasSameSettings(const TunnelWelcome& other, Date now) const;
    // True when `fullTunnelUntil` parses (with or without fractional
    // seconds) and lies after `now`.
    bool fullTunnelActive(Date now) const;
};

enum class AddressFamily { ipv4, ipv6 };

// True when `text` converts to a numeric address of `family` (inet_pton).
bool isValidAddress(std::string_view text, AddressFamily family);

// The route rule of a welcome: a public IPv4 network (prefix 16 to 32) or a
// global unicast IPv6 network (prefix 32 to 128), without host bits.
bool isRoutableNetwork(std::string_view address, std::int64_t prefix);

}  // namespace qm
