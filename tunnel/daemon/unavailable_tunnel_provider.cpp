/*
 * Answers each call that takes a completion before returning, so a caller is not left waiting on
 * this provider. No state is kept between calls, so factory() can ignore the host it is given.
 */
#include "tunnel/daemon/unavailable_tunnel_provider.hpp"

namespace qm {

void UnavailableTunnelProvider::startTunnel(std::optional<PropertyList>, StartCompletion completion) {
    completion(tunnelhost::hostError(tunnelhost::HostErrorCode::providerUnavailable));
}

void UnavailableTunnelProvider::stopTunnel(tunnelhost::TunnelStopReason, StopCompletion completion) { completion(); }

void UnavailableTunnelProvider::handleAppMessage(Bytes, MessageCompletion completion) { completion(std::nullopt); }

void UnavailableTunnelProvider::sleep(StopCompletion completion) { completion(); }

void UnavailableTunnelProvider::wake() {}

TunnelProviderFactory UnavailableTunnelProvider::factory() {
    return [](std::shared_ptr<ProviderHost>) { return std::make_shared<UnavailableTunnelProvider>(); };
}

}  // namespace qm
