#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/site_resolver.hpp"

namespace qm {

// getaddrinfo on a small pool of threads shared by every lookup of the
// resolver, with a bound on the lookups it holds (running or waiting for a
// thread). A lookup past that bound is answered at once, on the caller's
// thread, with EAI_AGAIN: a caller that floods it with names the DNS does not
// answer gets failures instead of a thread and a stack per name.
//
// The threads are detached and end when no lookup waits: a lookup the system
// never ends keeps its thread, and a program that ends while one blocks must
// leave without running static destructors (_exit). The resolver may go
// before its lookups; they still complete.
class SystemSiteResolver final : public SiteResolver {
public:
    struct Limits {
        // getaddrinfo calls at once.
        std::size_t threads = 4;
        // Lookups held at once, running or waiting; more are refused.
        std::size_t lookups = 64;
    };
    // One blocking lookup (getaddrinfo by default); tests put a slow one in.
    using Lookup = std::function<SiteResolution(const std::string& host)>;

    SystemSiteResolver();
    explicit SystemSiteResolver(Limits limits, Lookup lookup = {});

    void resolve(std::string host, Completion done) override;

    // getaddrinfo for the service "443", any family, stream sockets.
    static SiteResolution systemLookup(const std::string& host);

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

}  // namespace qm
