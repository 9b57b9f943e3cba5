#pragma once

// The two sides of a tunnel session inside the daemon: the provider that
// runs the tunnel (the packet tunnel provider; a scripted one in tests) and
// the host that started it and takes its reports.

#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/netconfig/network_settings_applier.hpp"
#include "platform/netconfig/packet_flow.hpp"
#include "platform/netconfig/tunnel_network_settings.hpp"
#include "platform/tunnelhost/property_list_value.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"
#include "platform/tunnelhost/tunnel_provider_manager.hpp"

namespace qm {

// What a provider may ask of its host. Callable from any thread; calls after
// the session ended do nothing.
class ProviderHost {
public:
    virtual ~ProviderHost() = default;

    // The configuration the session was started with.
    virtual const TunnelProviderProtocol& protocolConfiguration() const = 0;
    // The user whose configuration started the session: what the provider
    // keeps for a configuration (its token) is kept per user.
    virtual uid_t sessionOwner() const = 0;
    // While set after the start completed, the status is reasserting (4).
    virtual void setReasserting(bool reasserting) = 0;
    // Ends a tunnel that was up: the host records `error` as the last
    // disconnect error and tears the session down without calling
    // stopTunnel. The provider has released its settings already.
    virtual void cancelTunnelWithError(std::optional<Error> error) = 0;
    // Puts the tunnel's network settings into effect on the session's
    // device, or with none takes them all back. The provider never has two
    // in flight. `completion` runs once, on any thread; without a device
    // it reports an error.
    virtual void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                          NetworkSettingsApplier::Completion completion) = 0;
    // The packet flow of the session's device; none without a device.
    virtual std::shared_ptr<PacketFlow> packetFlow() const = 0;
};

// What the host calls on a provider. Calls come from the host's queue and
// must not block; completions may be called from any thread, later.
class TunnelProvider {
public:
    using StartCompletion = std::function<void(std::optional<Error> error)>;
    using StopCompletion = std::function<void()>;
    using MessageCompletion = std::function<void(std::optional<Bytes> reply)>;

    virtual ~TunnelProvider() = default;

    // Called once per provider. The host honours the first completion only.
    virtual void startTunnel(std::optional<PropertyList> options, StartCompletion completion) = 0;
    // May arrive while the start is pending. The host waits a bounded time
    // for the completion (TunnelHost::stopGuardSeconds).
    virtual void stopTunnel(tunnelhost::TunnelStopReason reason, StopCompletion completion) = 0;
    // A reply of none differs from an empty reply.
    virtual void handleAppMessage(Bytes message, MessageCompletion completion) = 0;
    virtual void sleep(StopCompletion completion) = 0;
    virtual void wake() = 0;
};

// Makes a new provider for each start. Values that must outlive one tunnel
// (the process's runtime values) belong to the factory, not the provider.
using TunnelProviderFactory = std::function<std::shared_ptr<TunnelProvider>(std::shared_ptr<ProviderHost> host)>;

}  // namespace qm
