#pragma once

// The daemon's host of tunnel sessions: the saved configurations of each
// user, the one session the machine runs, its status machine, the last
// disconnect error of each configuration and the messages to the provider.
//
// Status of a session: start accepted 1 → 2; start completed 2 → 3 (4 while
// reasserting); reasserting 3 ↔ 4; start failed 2 → 1 with the error kept;
// stop 2/3/4 → 5 → 1 at the provider's stop completion or after the stop
// guard, with no error kept; cancel with error 3/4 → 5 → 1 with the error
// kept, without a stop call. A start that completes during a stop is
// ignored. Only the owner of a configuration sees or touches it and its
// session.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/log/logger.hpp"
#include "platform/netconfig/tunnel_network.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "tunnel/daemon/tunnel_configuration_store.hpp"
#include "tunnel/daemon/tunnel_leftovers.hpp"
#include "tunnel/daemon/tunnel_provider.hpp"

namespace qm {

class TunnelHost : public std::enable_shared_from_this<TunnelHost> {
public:
    // How long a stopping provider may take before it is torn down. The
    // app's own waits give up after 10 to 20 seconds.
    static constexpr double stopGuardSeconds = 15;

    using StatusObserver =
        std::function<void(uid_t owner, const std::string& identifier, tunnelhost::TunnelStatus status)>;
    using MessageCompletion = TunnelProvider::MessageCompletion;

    // Removes what a crashed run left behind before it serves anything.
    // Each session gets a device of `network` (none: sessions run without
    // a device and cannot set network settings).
    static std::shared_ptr<TunnelHost> create(SerialQueue queue, TunnelConfigurationStore store,
                                              TunnelProviderFactory factory,
                                              std::shared_ptr<TunnelLeftovers> leftovers, Logger logger,
                                              std::shared_ptr<TunnelNetwork> network = nullptr);

    // Every method below runs on this queue; the errors thrown are the
    // protocol's (tunnelhost::hostError).
    const SerialQueue& queue() const noexcept { return queue_; }
    // Called on the queue after each status change of a configuration.
    void setStatusObserver(StatusObserver observer);

    std::vector<TunnelProviderManager> loadAll(uid_t uid);
    TunnelProviderManager save(uid_t uid, TunnelProviderManager configuration);
    TunnelProviderManager load(uid_t uid, const std::string& identifier);
    void remove(uid_t uid, const std::string& identifier);
    tunnelhost::TunnelStatus status(uid_t uid, const std::string& identifier);
    tunnelhost::TunnelStatus start(uid_t uid, const std::string& identifier, std::optional<PropertyList> options);
    tunnelhost::TunnelStatus stop(uid_t uid, const std::string& identifier);
    std::optional<Error> lastError(uid_t uid, const std::string& identifier);
    // Hands `message` to the provider; `completion` runs once, on any thread.
    void sendMessage(uid_t uid, const std::string& identifier, Bytes message, MessageCompletion completion);

    // The machine goes to sleep / woke up. `completion` runs once the
    // provider is ready (at once without a session).
    void systemWillSleep(std::function<void()> completion);
    void systemDidWake();

    // Stops a running session (reason providerDisabled) and calls `done` once
    // no session runs, at most after the stop guard.
    void shutdown(std::function<void()> done);

private:
    struct Session;
    class SessionHost;

    TunnelHost(SerialQueue queue, TunnelConfigurationStore store, TunnelProviderFactory factory,
               std::shared_ptr<TunnelLeftovers> leftovers, Logger logger, std::shared_ptr<TunnelNetwork> network);

    const TunnelProviderManager* find(uid_t uid, const std::string& identifier);
    // The caller's configuration; someone else's session is notPermitted,
    // anything else configurationUnknown.
    const TunnelProviderManager& owned(uid_t uid, const std::string& identifier);
    bool sessionOf(uid_t uid, const std::string& identifier) const;
    void setStatus(tunnelhost::TunnelStatus status);
    void stopSession(tunnelhost::TunnelStopReason reason);
    void endSession();
    void startCompleted(std::uint64_t number, std::optional<Error> error);
    void stopCompleted(std::uint64_t number);
    void reasserting(std::uint64_t number, bool value);
    void cancelled(std::uint64_t number, std::optional<Error> error);

    SerialQueue queue_;
    TunnelConfigurationStore store_;
    TunnelProviderFactory factory_;
    std::shared_ptr<TunnelLeftovers> leftovers_;
    Logger logger_;
    std::shared_ptr<TunnelNetwork> network_;
    StatusObserver observer_;
    std::unique_ptr<Session> session_;
    std::uint64_t sessions_ = 0;
    std::map<std::pair<uid_t, std::string>, Error> lastErrors_;
    std::vector<std::function<void()>> idleWaiters_;
};

}  // namespace qm
