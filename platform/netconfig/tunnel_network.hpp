#pragma once

// The machine's network as the tunnel daemon uses it: a new tunnel device
// for each session, with its packet flow and its settings applier, and the
// clean-up of whatever a dead run left behind.

#include <memory>

#include "platform/netconfig/network_settings_applier.hpp"
#include "platform/netconfig/packet_flow.hpp"

namespace qm {

// One session's device. Closing it takes the device away; settings still
// applied are left to removeLeftovers().
class TunnelDevice {
public:
    virtual ~TunnelDevice() = default;
    virtual std::shared_ptr<PacketFlow> packetFlow() const = 0;
    virtual std::shared_ptr<NetworkSettingsApplier> settingsApplier() const = 0;
    virtual void close() = 0;
};

class TunnelNetwork {
public:
    virtual ~TunnelNetwork() = default;
    // Throws an Error when no device can be made.
    virtual std::shared_ptr<TunnelDevice> openDevice() = 0;
    // Removes the rules, routes and DNS settings of earlier runs. Throws an
    // Error when the system refuses.
    virtual void removeLeftovers() = 0;
};

}  // namespace qm
