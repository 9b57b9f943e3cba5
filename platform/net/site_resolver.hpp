#pragma once

// The system resolver as the browser bridge's site inspection uses it: the
// addresses of one host name for the HTTPS service, in the resolver's order.
// The lookup blocks, so every backend answers off the caller's thread; the
// caller decides how long it waits.

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One socket address as the resolver gave it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // The address in numeric text form (getnameinfo with NI_NUMERICHOST):
    // dotted quad for IPv4, colon form for IPv6; none when it cannot be printed.
    std::optional<std::string> numericHost() const;
    // An address parsed from numeric text (IPv4 or IPv6), for fakes and tests.
    static std::optional<SocketAddress> fromNumeric(const std::string& text);
};

struct SiteResolution {
    // The resolver's result code (0 on success, an EAI_ value otherwise).
    int status = 0;
    std::vector<SocketAddress> addresses;
};

class SiteResolver {
public:
    using Completion = std::function<void(SiteResolution)>;
    virtual ~SiteResolver() = default;
    // Looks `host` up for the service "443", any address family, stream
    // sockets. `done` is called once, on a thread of the backend's (possibly
    // long after the caller stopped waiting), or never when the lookup hangs.
    virtual void resolve(std::string host, Completion done) = 0;
};

}  // namespace qm
