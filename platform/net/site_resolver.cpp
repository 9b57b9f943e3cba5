/*
 * Converts socket addresses to and from numeric text without asking the DNS. Parsing fills the
 * storage and length that printing later hands to getnameinfo.
 */
#include "platform/net/site_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace qm {

std::optional<std::string> SocketAddress::numericHost() const {
    char host[1025];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    return std::string(host);
}

std::optional<SocketAddress> SocketAddress::fromNumeric(const std::string& text) {
    SocketAddress address;
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        // Port 443 in network byte order, matching the service that real lookups ask for.
        v4.sin_port = htons(443);
        std::memcpy(&address.storage, &v4, sizeof v4);
        address.length = sizeof v4;
        return address;
    }
    sockaddr_in6 v6{};
    // Reached only when the text is not dotted quad: "::1" fails the IPv4 parse and is taken here.
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(443);
        std::memcpy(&address.storage, &v6, sizeof v6);
        address.length = sizeof v6;
        return address;
    }
    return std::nullopt;
}

}  // namespace qm
