/*
 * Records each apply, then either runs its completion before returning or queues it until the test
 * releases it, oldest first. Completions run with the mutex released, since one may call apply()
 * again and would deadlock on it.
 */
#include "platform/netconfig/fake_settings_applier.hpp"

namespace qm {

void FakeSettingsApplier::apply(std::optional<TunnelNetworkSettings> settings, Completion completion) {
    std::unique_lock lock(mutex_);
    const bool release = !settings;
    applied_.push_back(std::move(settings));
    // Checked before immediate_, so a release succeeds here even when immediateError_ is set.
    if (release && releasesImmediate_) {
        lock.unlock();
        completion(std::nullopt);
        return;
    }
    if (immediate_) {
        auto error = immediateError_;
        lock.unlock();
        completion(error);
        return;
    }
    pending_.push_back(std::move(completion));
}

std::vector<std::optional<TunnelNetworkSettings>> FakeSettingsApplier::applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

std::size_t FakeSettingsApplier::pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool FakeSettingsApplier::completeNext(std::optional<Error> error) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return false;
        completion = std::move(pending_.front());
        pending_.erase(pending_.begin());
    }
    completion(std::move(error));
    return true;
}

void FakeSettingsApplier::completeImmediately(std::optional<Error> error) {
    std::vector<Completion> waiting;
    {
        std::lock_guard lock(mutex_);
        immediate_ = true;
        immediateError_ = error;
        // Applies already waiting get the same outcome as later ones; emptying the list under the
        // lock keeps completeNext() from running them a second time.
        waiting.swap(pending_);
    }
    for (auto& completion : waiting) completion(error);
}

}  // namespace qm
