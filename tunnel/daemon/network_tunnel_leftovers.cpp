/*
 * Passes each clean-up request on to the shared tunnel network and turns an Error it throws into a
 * log line, so callers carry on.
 */
#include "tunnel/daemon/network_tunnel_leftovers.hpp"

namespace qm {

NetworkTunnelLeftovers::NetworkTunnelLeftovers(std::shared_ptr<TunnelNetwork> network, Logger logger)
    : network_(std::move(network)), logger_(std::move(logger)) {}

void NetworkTunnelLeftovers::removeAll() {
    try {
        network_->removeLeftovers();
    } catch (const Error& error) {
        logger_.error("Cannot remove the tunnel's leftover routes and rules: " + error.text());
    }
}

}  // namespace qm
