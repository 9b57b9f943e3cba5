/*
 * Records what the host asks of a provider and answers from the script, either at once or when the
 * test says so. A start or stop that the script leaves open parks its completion in a member, and
 * completeStart() or completeStop() later takes it out and runs it. The lock covers the records
 * and the parked completions; completions run after it is released, so they may call back into the
 * provider.
 */
#include "tests/support/scripted_tunnel_provider.hpp"

namespace qm::test {

ScriptedTunnelProvider::ScriptedTunnelProvider(std::shared_ptr<ProviderHost> host, ProviderScript script)
    : host_(std::move(host)), script_(std::move(script)) {}

void ScriptedTunnelProvider::startTunnel(std::optional<PropertyList> options, StartCompletion completion) {
    {
        std::lock_guard guard(lock_);
        started_ = true;
        options_ = std::move(options);
        // Tests the outer optional only: unset parks the completion, while the default, a set
        // outer with an empty inner, passes std::nullopt on below. One start can be held at a
        // time, as a second would replace the first.
        if (!script_.start) {
            start_ = std::move(completion);
            return;
        }
    }
    completion(*script_.start);
}

void ScriptedTunnelProvider::stopTunnel(tunnelhost::TunnelStopReason reason, StopCompletion completion) {
    {
        std::lock_guard guard(lock_);
        stopReasons_.push_back(reason);
        if (!script_.completesStop) {
            stop_ = std::move(completion);
            return;
        }
    }
    completion();
}

void ScriptedTunnelProvider::handleAppMessage(Bytes message, MessageCompletion completion) {
    {
        std::lock_guard guard(lock_);
        messages_.push_back(message);
    }
    // Nothing here changes script_ after construction, so it is read without the lock.
    if (script_.answer) {
        script_.answer(message, std::move(completion));
        return;
    }
    completion(script_.reply(message));
}

void ScriptedTunnelProvider::sleep(StopCompletion completion) { completion(); }

void ScriptedTunnelProvider::wake() {}

void ScriptedTunnelProvider::completeStart(std::optional<Error> error) {
    StartCompletion completion;
    {
        std::lock_guard guard(lock_);
        completion = std::move(start_);
        // Moving from a completion need not leave it empty; clearing it makes a second
        // completeStart() do nothing.
        start_ = nullptr;
    }
    if (completion) completion(std::move(error));
}

void ScriptedTunnelProvider::completeStop() {
    StopCompletion completion;
    {
        std::lock_guard guard(lock_);
        completion = std::move(stop_);
        stop_ = nullptr;
    }
    if (completion) completion();
}

void ScriptedTunnelProvider::setReasserting(bool reasserting) { host_->setReasserting(reasserting); }

void ScriptedTunnelProvider::cancelWithError(std::optional<Error> error) { host_->cancelTunnelWithError(std::move(error)); }

std::optional<PropertyList> ScriptedTunnelProvider::options() const {
    std::lock_guard guard(lock_);
    return options_;
}

std::vector<tunnelhost::TunnelStopReason> ScriptedTunnelProvider::stopReasons() const {
    std::lock_guard guard(lock_);
    return stopReasons_;
}

std::vector<Bytes> ScriptedTunnelProvider::messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

bool ScriptedTunnelProvider::started() const {
    std::lock_guard guard(lock_);
    return started_;
}

void ScriptedProviderFactory::setScript(ProviderScript script) {
    std::lock_guard guard(state_->lock);
    state_->script = std::move(script);
}

TunnelProviderFactory ScriptedProviderFactory::factory() {
    // Captures the shared state rather than `this`, so the returned function may outlive the
    // factory object.
    return [state = state_](std::shared_ptr<ProviderHost> host) -> std::shared_ptr<TunnelProvider> {
        std::lock_guard guard(state->lock);
        // The provider gets its own copy of the script, so a later setScript() affects only
        // providers made after it.
        auto provider = std::make_shared<ScriptedTunnelProvider>(std::move(host), state->script);
        state->providers.push_back(provider);
        return provider;
    };
}

std::size_t ScriptedProviderFactory::created() const {
    std::lock_guard guard(state_->lock);
    return state_->providers.size();
}

std::shared_ptr<ScriptedTunnelProvider> ScriptedProviderFactory::latest() const {
    std::lock_guard guard(state_->lock);
    return state_->providers.empty() ? nullptr : state_->providers.back();
}

}  // namespace qm::test
