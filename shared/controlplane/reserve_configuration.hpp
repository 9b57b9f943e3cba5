#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>

#include "platform/core/json_codec.hpp"

namespace qm {

// The reserve entry granted to the account: its traffic allowance, the wss
// URL, the catalog node it leads to, the signed ticket and the grant's end.
struct ReserveConfiguration {
    bool enabled = false;
    std::int64_t limitBytes = 0;
    std::int64_t usedBytes = 0;
    std::int64_t reservedBytes = 0;
    std::optional<Url> url;
    std::optional<std::string> nodeID;
    std::optional<std::string> ticket;
    std::optional<Date> expiresAt;

    // True when the stored entry can be used without renewal: enabled; at least
    // one byte left of limitBytes - usedBytes - reservedBytes (the values come
    // from the service, so a difference that does not fit in 64 bits counts as
    // nothing left); a URL of scheme exactly "wss" with a host and no user part;
    // a ticket; and an expiry (missing: the most distant past) later than now.
    bool isUsable(Date now) const;
    // The numeric IPv4 and IPv6 addresses of the reserve URL's host, as the
    // system resolver gives them now (blocking); empty without a URL or host,
    // or when the name does not resolve.
    std::set<std::string> resolvedHostAddresses() const;
    // The same addresses without blocking the caller: the system resolver
    // runs on the resolver thread of `executor`'s context, and `done` runs on
    // `executor` with the addresses (empty as above). A lookup the system
    // never ends never calls `done`.
    using AddressesCompletion = std::function<void(std::set<std::string> addresses)>;
    void resolveHostAddresses(const boost::asio::any_io_executor& executor, AddressesCompletion done) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("enabled", &ReserveConfiguration::enabled),
                          json::field("limitBytes", &ReserveConfiguration::limitBytes),
                          json::field("usedBytes", &ReserveConfiguration::usedBytes),
                          json::field("reservedBytes", &ReserveConfiguration::reservedBytes),
                          json::field("url", &ReserveConfiguration::url),
                          json::field("nodeID", &ReserveConfiguration::nodeID),
                          json::field("ticket", &ReserveConfiguration::ticket),
                          json::field("expiresAt", &ReserveConfiguration::expiresAt)};
    }
    bool operator==(const ReserveConfiguration&) const = default;
};

}  // namespace qm
