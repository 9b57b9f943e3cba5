#pragma once

// The provider of a daemon built without a working tunnel: every start fails
// at once with hostError(providerUnavailable). The packet tunnel provider
// replaces it in the daemon's factory.

#include "tunnel/daemon/tunnel_provider.hpp"

namespace qm {

class UnavailableTunnelProvider final : public TunnelProvider {
public:
    void startTunnel(std::optional<PropertyList> options, StartCompletion completion) override;
    void stopTunnel(tunnelhost::TunnelStopReason reason, StopCompletion completion) override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;
    void sleep(StopCompletion completion) override;
    void wake() override;

    static TunnelProviderFactory factory();
};

}  // namespace qm
