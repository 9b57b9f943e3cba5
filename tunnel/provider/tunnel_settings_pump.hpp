#pragma once

// The provider's settings pump: welcomes and policy revisions waiting to
// become network settings, applied strictly one at a time; the route leases
// that keep recent routes in the tunnel for ten minutes; the shortcut that
// skips an apply when nothing would change; and the release of the settings
// when the tunnel stops, bounded by a 5-second guard.
//
// Threading: every method runs on the provider's state queue. Completions of
// the system hold the pump weakly and hop back to that queue; the owner is
// held weakly too, so nothing runs once the provider is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/error.hpp"
#include "platform/log/logger.hpp"
#include "platform/netconfig/network_settings_applier.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {

// What the pump needs of the provider that owns it.
class TunnelSettingsOwner {
public:
    virtual ~TunnelSettingsOwner() = default;
    virtual bool settingsRunning() const = 0;
    virtual std::int64_t settingsGeneration() const = 0;
    // The tunnel's remote address (the node's host).
    virtual std::string settingsRemoteAddress() const = 0;
    // For diagnostics events: the network class and the current node's id
    // (empty when none).
    virtual std::string settingsNetworkClass() const = 0;
    virtual std::string settingsNodeId() const = 0;
    // The addresses of the node endpoints that must stay outside the tunnel.
    virtual std::set<std::string> settingsKnownEndpoints() const = 0;
    // The apply (or the shortcut) succeeded: the data channel confirms it.
    virtual void confirmSettings(const TunnelWelcome& welcome, std::optional<std::uint64_t> revision,
                                 std::int64_t generation) = 0;
    virtual void handleInterruption(const Error& error, std::int64_t generation) = 0;
    virtual void sampleStatus(bool urgent) = 0;
    // One diagnostics event (count 1, other fields empty).
    virtual void recordSettingsEvent(const std::string& kind, const std::string& code, const std::string& node,
                                     double duration) = 0;
};

class TunnelSettingsPump : public std::enable_shared_from_this<TunnelSettingsPump> {
public:
    static constexpr double leaseSeconds = 600;
    static constexpr std::size_t maxLeases = 768;
    static constexpr double releaseGuardSeconds = 5.0;

    // Sets (or with none, clears) the system's settings; the completion may
    // run on any thread.
    using Apply = std::function<void(std::optional<TunnelNetworkSettings>, NetworkSettingsApplier::Completion)>;

    struct Entry {
        TunnelWelcome welcome;
        std::optional<std::uint64_t> revision;
        std::int64_t generation = 0;
    };

    struct Lease {
        TunnelRoute route;
        Date expires;
    };

    TunnelSettingsPump(SerialQueue queue, std::shared_ptr<const Clock> clock, Logger logger, Apply apply,
                       std::weak_ptr<TunnelSettingsOwner> owner);

    // Appends an entry and runs the pump.
    void enqueue(Entry entry);
    // The pump (applyPendingSettings).
    void applyPendingSettings();
    // The caller has cleared running. `completion` runs once on the queue,
    // after the clear or after the guard, whichever comes first.
    void requestSettingsRelease(std::function<void()> completion);
    // Drops waiting entries (an interruption does this).
    void clearQueue() { settingsQueue_.clear(); }
    // A new start empties what a previous run of the tunnel left.
    void reset();

    const std::optional<TunnelWelcome>& appliedWelcome() const noexcept { return appliedWelcome_; }
    // Whether the applied settings are those of a full tunnel: decided when
    // they were applied, not by the welcome's deadline now.
    bool appliedFullTunnel() const noexcept { return appliedFullTunnel_; }
    const std::map<std::string, Lease>& routeLeases() const noexcept { return routeLeases_; }
    const std::vector<Entry>& settingsQueue() const noexcept { return settingsQueue_; }
    bool applyingSettings() const noexcept { return applyingSettings_; }
    bool releasingSettings() const noexcept { return releasingSettings_; }

private:
    void applyCompleted(std::optional<Error> error, double started, TunnelWelcome welcome, bool fullTunnel,
                        std::set<std::string> endpoints, std::int64_t generation,
                        std::optional<std::uint64_t> revision);
    void releaseStep();
    void settingsCleared(std::optional<Error> error);
    void releaseGuardFired();
    void finishRelease();
    std::shared_ptr<TunnelSettingsOwner> owner() const { return owner_.lock(); }

    SerialQueue queue_;
    std::shared_ptr<const Clock> clock_;
    Logger logger_;
    Apply apply_;
    std::weak_ptr<TunnelSettingsOwner> owner_;

    std::vector<Entry> settingsQueue_;
    bool applyingSettings_ = false;
    std::optional<TunnelWelcome> appliedWelcome_;
    bool appliedFullTunnel_ = false;
    std::set<std::string> appliedEndpoints_;
    std::map<std::string, Lease> routeLeases_;
    bool releasingSettings_ = false;
    bool settingsReleaseRequested_ = false;
    std::optional<double> settingsReleaseStarted_;
    std::vector<std::function<void()>> settingsReleaseCompletions_;
    Cancelable settingsReleaseTimeout_;
};

}  // namespace qm
