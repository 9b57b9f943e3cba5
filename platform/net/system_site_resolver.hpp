#pragma once

#include "platform/net/site_resolver.hpp"

namespace qm {

// getaddrinfo on a thread of its own per lookup. The thread is detached: a
// lookup the system never ends keeps its thread, and a program that ends
// while one blocks must leave without running static destructors (_exit).
class SystemSiteResolver final : public SiteResolver {
public:
    void resolve(std::string host, Completion done) override;
};

}  // namespace qm
