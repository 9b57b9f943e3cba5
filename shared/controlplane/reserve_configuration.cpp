/*
 * Decides whether a stored reserve entry can be used at a given moment, and turns the host of its
 * URL into numeric addresses, either blocking or through asio. The lookups do not consult the
 * usability check, so a disabled or expired entry still resolves. Both report failure as an empty
 * set.
 */
#include "shared/controlplane/reserve_configuration.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace qm {

bool ReserveConfiguration::isUsable(Date now) const {
    if (!enabled) return false;
    std::int64_t left = 0;
    // With a limit of 100 and 60 used, 40 reserved leaves 0 and refuses the entry, while 39 leaves
    // 1 and passes.
    if (__builtin_sub_overflow(limitBytes, usedBytes, &left)) return false;
    if (__builtin_sub_overflow(left, reservedBytes, &left)) return false;
    if (left < 1) return false;
    if (!url || url->scheme() != "wss" || !url->hasHost() || url->hasUserInfo()) return false;
    if (!ticket) return false;
    // The comparison is strict: an entry that expires exactly at `now` is already refused.
    return expiresAt.value_or(Date::distantPast()) > now;
}

std::set<std::string> ReserveConfiguration::resolvedHostAddresses() const {
    std::set<std::string> addresses;
    if (!url || !url->hasHost()) return addresses;
    addrinfo* found = nullptr;
    if (::getaddrinfo(url->host().c_str(), nullptr, nullptr, &found) != 0) return addresses;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    // Without hints getaddrinfo can list one address once per socket type; the set folds these
    // repeats.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        char text[1025];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            addresses.insert(text);
        }
    }
    return addresses;
}

void ReserveConfiguration::resolveHostAddresses(const boost::asio::any_io_executor& executor,
                                                AddressesCompletion done) const {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    if (!url || !url->hasHost()) {
        // Posted rather than called directly, so `done` does not run before this function has
        // returned.
        asio::post(executor, [done = std::move(done)] { done({}); });
        return;
    }
    // Both families, only those the machine has addresses of: what the
    // blocking lookup gets from getaddrinfo's defaults.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    // The handler holds the resolver because destroying it would cancel the pending lookup.
    resolver->async_resolve(
        url->host(), "", tcp::resolver::address_configured,
        [resolver, done = std::move(done)](const boost::system::error_code& error, tcp::resolver::results_type results) {
            std::set<std::string> addresses;
            if (!error) {
                for (const auto& entry : results) addresses.insert(entry.endpoint().address().to_string());
            }
            done(std::move(addresses));
        });
}

}  // namespace qm
