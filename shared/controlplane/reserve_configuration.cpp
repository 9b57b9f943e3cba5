#include "shared/controlplane/reserve_configuration.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace qm {

bool ReserveConfiguration::isUsable(Date now) const {
    if (!enabled) return false;
    std::int64_t left = 0;
    if (__builtin_sub_overflow(limitBytes, usedBytes, &left)) return false;
    if (__builtin_sub_overflow(left, reservedBytes, &left)) return false;
    if (left < 1) return false;
    if (!url || url->scheme() != "wss" || !url->hasHost() || url->hasUserInfo()) return false;
    if (!ticket) return false;
    return expiresAt.value_or(Date::distantPast()) > now;
}

std::set<std::string> ReserveConfiguration::resolvedHostAddresses() const {
    std::set<std::string> addresses;
    if (!url || !url->hasHost()) return addresses;
    addrinfo* found = nullptr;
    if (::getaddrinfo(url->host().c_str(), nullptr, nullptr, &found) != 0) return addresses;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        char text[1025];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            addresses.insert(text);
        }
    }
    return addresses;
}

}  // namespace qm
