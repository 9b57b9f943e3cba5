#pragma once

// A settings applier for tests: it records every apply and keeps its
// completion until the test completes it (late, with an error, or never).

#include <mutex>
#include <optional>
#include <vector>

#include "platform/netconfig/network_settings_applier.hpp"

namespace qm {

class FakeSettingsApplier final : public NetworkSettingsApplier {
public:
    void apply(std::optional<TunnelNetworkSettings> settings, Completion completion) override;

    // Every apply so far, in order (none = a release).
    std::vector<std::optional<TunnelNetworkSettings>> applied() const;
    std::size_t pending() const;
    // Completes the oldest pending apply. False when none is pending.
    bool completeNext(std::optional<Error> error = std::nullopt);
    // From now on applies complete at once (with `error` when given).
    void completeImmediately(std::optional<Error> error = std::nullopt);
    // Releases (no settings) complete at once; applies still wait.
    void completeReleasesImmediately() { releasesImmediate_ = true; }

private:
    mutable std::mutex mutex_;
    std::vector<std::optional<TunnelNetworkSettings>> applied_;
    std::vector<Completion> pending_;
    bool immediate_ = false;
    bool releasesImmediate_ = false;
    std::optional<Error> immediateError_;
};

}  // namespace qm
