/*
 * Checks the settings a node sends for a tunnel and compares two sets of them. Validation runs in
 * stages, first structure, then DNS, then the full-tunnel deadline, and throws at the first stage
 * that fails. Comparison validates nothing and works on sorted copies, so neither welcome is
 * changed. The current time is passed in, so one call judges every deadline against the same
 * instant.
 */
#include "tunnel/transport/tunnel_welcome.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "platform/core/osta_error.hpp"
#include "platform/text/regex.hpp"
#include "tunnel/transport/transport_texts.hpp"

namespace qm {
namespace {

constexpr std::int64_t supportedVersion = 1;
constexpr std::int64_t supportedMTU = 1280;
constexpr std::size_t maxRoutes = 384;
constexpr std::string_view tunnelDNSServer = "10.77.0.1";
constexpr std::size_t maxDomainRules = 256;
// A full-tunnel lease never reaches further than 366 days ahead.
constexpr double maxFullTunnelLease = 366.0 * 86400.0;

bool isValidDomainRule(const std::string& rule) {
    // Lower case only, and at least one dot: "example.com" passes, while "com", ".com" and
    // "example.com." fail.
    static const Regex pattern("^[a-z0-9_]+([a-z0-9_.-]*[a-z0-9_])?$");
    return !rule.empty() && rule.find('.') != std::string::npos && pattern.matchesWhole(rule);
}

std::optional<Date> parseDeadline(const std::string& text) {
    // Each parse accepts just one form, so both are tried; the result is empty only when neither
    // fits.
    if (auto date = iso8601::parse(text, iso8601::Fraction::required)) return date;
    return iso8601::parse(text, iso8601::Fraction::forbidden);
}

bool leaseActive(const std::optional<std::string>& until, Date now) {
    // A missing or unreadable deadline counts as inactive, and so does one equal to `now`.
    if (!until) return false;
    const auto date = parseDeadline(*until);
    return date && *date > now;
}

std::vector<TunnelRoute> sortedRoutes(std::vector<TunnelRoute> routes) {
    // Text order, not numeric, which is enough because both sides of a comparison are sorted the
    // same way. Duplicates stay and count as a difference.
    auto key = [](const TunnelRoute& route) { return route.address + "/" + std::to_string(route.prefix); };
    std::stable_sort(routes.begin(), routes.end(),
                     [&](const TunnelRoute& a, const TunnelRoute& b) { return key(a) < key(b); });
    return routes;
}

std::vector<std::string> sortedRules(std::vector<std::string> rules) {
    std::sort(rules.begin(), rules.end());
    return rules;
}

}  // namespace

bool isValidAddress(std::string_view text, AddressFamily family) {
    // inet_pton needs a terminated string; an embedded NUL must not shorten it.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    std::array<unsigned char, 16> bytes{};
    return inet_pton(family == AddressFamily::ipv4 ? AF_INET : AF_INET6, terminated.c_str(), bytes.data()) == 1;
}

bool isRoutableNetwork(std::string_view address, std::int64_t prefix) {
    const bool ipv6 = address.find(':') != std::string_view::npos;
    const std::int64_t minPrefix = ipv6 ? 32 : 16;
    const std::int64_t maxPrefix = ipv6 ? 128 : 32;
    // Must come before the bit loop, which uses the prefix as an index into the address bytes.
    if (prefix < minPrefix || prefix > maxPrefix) return false;
    if (address.find('\0') != std::string_view::npos) return false;

    std::array<unsigned char, 16> bytes{};
    const std::string terminated(address);
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, terminated.c_str(), bytes.data()) != 1) return false;
    const int bits = ipv6 ? 128 : 32;
    for (int bit = static_cast<int>(prefix); bit < bits; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
    }

    // The top three bits must be 001, so the first byte is 0x20 to 0x3F.
    if (ipv6) return (bytes[0] & 0xE0) == 0x20;

    // With a prefix of at least 16 the first two bytes are fixed for the whole network, so testing
    // its first address covers the ranges they decide.
    const unsigned a = bytes[0], b = bytes[1], c = bytes[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a == 192 && b == 0 && c == 0) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    return true;
}

void TunnelWelcome::validate(Date now) const {
    // The explicit empty check matters because all_of is true for an empty list.
    const bool structureValid =
        version == supportedVersion && mtu == supportedMTU && isValidAddress(ipv4, AddressFamily::ipv4) &&
        isValidAddress(ipv6, AddressFamily::ipv6) && !routes.empty() && routes.size() <= maxRoutes &&
        std::all_of(routes.begin(), routes.end(),
                    [](const TunnelRoute& route) { return isRoutableNetwork(route.address, route.prefix); });
    if (!structureValid) throw OstaError::permanent(std::string(TransportText::unsupportedPolicy));

    if (dnsServer) {
        const bool dnsValid = *dnsServer == tunnelDNSServer && domainRules && !domainRules->empty() &&
                              domainRules->size() <= maxDomainRules &&
                              std::all_of(domainRules->begin(), domainRules->end(), isValidDomainRule);
        if (!dnsValid) throw OstaError::permanent(std::string(TransportText::badDNSRules));
    }

    if (fullTunnelUntil) {
        const auto deadline = parseDeadline(*fullTunnelUntil);
        // A deadline already past is accepted here; it just leaves the lease inactive.
        if (!deadline || *deadline > now + maxFullTunnelLease) {
            throw OstaError::permanent(std::string(TransportText::badFullTunnelDeadline));
        }
    }
}

bool TunnelWelcome::hasSameSettings(const TunnelWelcome& other, Date now) const {
    // version and policyVersion are left out, so a revision that changes only those counts as the
    // same.
    if (ipv4 != other.ipv4 || ipv6 != other.ipv6 || mtu != other.mtu) return false;
    if (sortedRoutes(routes) != sortedRoutes(other.routes)) return false;
    if (dnsServer != other.dnsServer) return false;
    if (domainRules.has_value() != other.domainRules.has_value()) return false;
    if (domainRules && sortedRules(*domainRules) != sortedRules(*other.domainRules)) return false;
    // Compares the state, not the text: moving a deadline from one future time to another is no
    // change.
    return leaseActive(fullTunnelUntil, now) == leaseActive(other.fullTunnelUntil, now);
}

bool TunnelWelcome::fullTunnelActive(Date now) const { return leaseActive(fullTunnelUntil, now); }

}  // namespace qm
