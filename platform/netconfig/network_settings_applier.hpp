#pragma once

// Puts a tunnel's network settings into effect on the machine, or takes them
// all back (no settings). The provider never runs two applies at once.

#include <functional>
#include <optional>

#include "platform/core/error.hpp"
#include "platform/netconfig/tunnel_network_settings.hpp"

namespace qm {

class NetworkSettingsApplier {
public:
    using Completion = std::function<void(std::optional<Error> error)>;

    virtual ~NetworkSettingsApplier() = default;
    // `completion` runs once, on any thread, possibly before apply returns.
    virtual void apply(std::optional<TunnelNetworkSettings> settings, Completion completion) = 0;
};

}  // namespace qm
