#pragma once

// What a tunnel leaves on the machine (its routes, rules and DNS link
// settings) when the daemon dies under it. The daemon asks for a clean-up at
// start and after each session; the network layer of the tunnel gives the
// real implementation.

namespace qm {

class TunnelLeftovers {
public:
    virtual ~TunnelLeftovers() = default;
    // Removes whatever a tunnel of this daemon left behind. Never throws;
    // failures are logged by the implementation.
    virtual void removeAll() = 0;
};

// Nothing to remove yet: the daemon does not change routes, rules or DNS.
class NoTunnelLeftovers final : public TunnelLeftovers {
public:
    void removeAll() override {}
};

}  // namespace qm
