#pragma once

// The clean-up of the tunnel network's leftovers (policy rules, the private
// table, link DNS) as the daemon asks for it: at start and after each
// session. A failure is logged, never thrown: a clean-up that cannot run
// must not keep the daemon from serving.

#include <memory>

#include "platform/log/logger.hpp"
#include "platform/netconfig/tunnel_network.hpp"
#include "tunnel/daemon/tunnel_leftovers.hpp"

namespace qm {

class NetworkTunnelLeftovers final : public TunnelLeftovers {
public:
    NetworkTunnelLeftovers(std::shared_ptr<TunnelNetwork> network, Logger logger);
    void removeAll() override;

private:
    std::shared_ptr<TunnelNetwork> network_;
    Logger logger_;
};

}  // namespace qm
