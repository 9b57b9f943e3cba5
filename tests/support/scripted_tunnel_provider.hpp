#pragma once

// A tunnel provider whose every step a test decides, and the factory that
// makes one per start and keeps them for the test to drive. Stands in for the
// packet tunnel provider wherever the daemon is tested.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tunnel/daemon/tunnel_provider.hpp"

namespace qm::test {

struct ProviderScript {
    // The start's outcome: completed at once with this (none = success), or,
    // when unset, held until the test calls completeStart().
    std::optional<std::optional<Error>> start = std::optional<Error>{};
    // Whether stopTunnel completes at once; otherwise completeStop() does.
    bool completesStop = true;
    // The answer to an app message; by default the message itself.
    std::function<std::optional<Bytes>(const Bytes&)> reply = [](const Bytes& message) {
        return std::optional<Bytes>(message);
    };
    // When set, takes each app message instead of `reply` with the
    // completion, which it may call later, from any thread, or never.
    std::function<void(const Bytes&, std::function<void(std::optional<Bytes>)>)> answer;
};

class ScriptedTunnelProvider final : public TunnelProvider {
public:
    ScriptedTunnelProvider(std::shared_ptr<ProviderHost> host, ProviderScript script);

    void startTunnel(std::optional<PropertyList> options, StartCompletion completion) override;
    void stopTunnel(tunnelhost::TunnelStopReason reason, StopCompletion completion) override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;
    void sleep(StopCompletion completion) override;
    void wake() override;

    // Test controls, from any thread.
    void completeStart(std::optional<Error> error = std::nullopt);
    void completeStop();
    void setReasserting(bool reasserting);
    void cancelWithError(std::optional<Error> error);

    // What the host did.
    std::optional<PropertyList> options() const;
    std::vector<tunnelhost::TunnelStopReason> stopReasons() const;
    std::vector<Bytes> messages() const;
    bool started() const;
    const std::shared_ptr<ProviderHost>& host() const noexcept { return host_; }

private:
    std::shared_ptr<ProviderHost> host_;
    ProviderScript script_;
    mutable std::mutex lock_;
    bool started_ = false;
    std::optional<PropertyList> options_;
    StartCompletion start_;
    StopCompletion stop_;
    std::vector<tunnelhost::TunnelStopReason> stopReasons_;
    std::vector<Bytes> messages_;
};

class ScriptedProviderFactory {
public:
    // The script for the next providers.
    void setScript(ProviderScript script);
    TunnelProviderFactory factory();

    std::size_t created() const;
    // The newest provider; null before the first start.
    std::shared_ptr<ScriptedTunnelProvider> latest() const;

private:
    struct State {
        std::mutex lock;
        ProviderScript script;
        std::vector<std::shared_ptr<ScriptedTunnelProvider>> providers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::test
