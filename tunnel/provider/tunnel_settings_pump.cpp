/*
 * Takes queued welcomes to applied network settings and clears them again on a stop. enqueue runs
 * applyPendingSettings, which checks an entry, merges the leased routes and either confirms at
 * once or hands composed settings to apply_; applyCompleted then records the result and runs the
 * pump again. A stop uses the same entrance: requestSettingsRelease runs the pump, which finds the
 * owner not running and goes on to releaseStep and settingsCleared. applyingSettings_ holds back
 * both paths, so a clear waits for an apply in flight.
 */
#include "tunnel/provider/tunnel_settings_pump.hpp"

#include <algorithm>

#include "platform/core/osta_error.hpp"
#include "tunnel/provider/tunnel_settings_composition.hpp"

namespace qm {

namespace {

std::string leaseKey(const TunnelRoute& route) { return route.address + "/" + std::to_string(route.prefix); }

// Everything but the column: the column is compared on its own, against the
// one actually applied.
bool sameSettingsApartFromColumn(TunnelWelcome a, TunnelWelcome b, Date now) {
    // Both welcomes are taken by value, so resetting the deadlines here leaves the caller's
    // untouched.
    a.fullTunnelUntil.reset();
    b.fullTunnelUntil.reset();
    return a.hasSameSettings(b, now);
}

}  // namespace

TunnelSettingsPump::TunnelSettingsPump(SerialQueue queue, std::shared_ptr<const Clock> clock, Logger logger,
                                       Apply apply, std::weak_ptr<TunnelSettingsOwner> owner)
    : queue_(std::move(queue)), clock_(std::move(clock)), logger_(std::move(logger)), apply_(std::move(apply)),
      owner_(std::move(owner)) {}

void TunnelSettingsPump::enqueue(Entry entry) {
    settingsQueue_.push_back(std::move(entry));
    applyPendingSettings();
}

// Leaves applyingSettings_ and releasingSettings_ alone: a call into the system may still be in
// flight, and its completion lowers the flag.
void TunnelSettingsPump::reset() {
    settingsQueue_.clear();
    appliedWelcome_.reset();
    appliedFullTunnel_ = false;
    appliedEndpoints_.clear();
    routeLeases_.clear();
}

void TunnelSettingsPump::applyPendingSettings() {
    for (;;) {
        if (applyingSettings_) return;
        auto owner = this->owner();
        if (!owner) return;
        // Once the owner has stopped, waiting entries are pointless and are dropped. releaseStep
        // does nothing unless a release was requested.
        if (!owner->settingsRunning()) {
            settingsQueue_.clear();
            releaseStep();
            return;
        }
        const auto generation = owner->settingsGeneration();
        std::erase_if(settingsQueue_, [generation](const Entry& entry) { return entry.generation != generation; });
        if (settingsQueue_.empty()) return;
        Entry entry = std::move(settingsQueue_.front());
        settingsQueue_.erase(settingsQueue_.begin());

        // The device addresses must not change while settings are applied. With nothing applied,
        // as after a reset or a clear, any addresses pass. The refused entry has already left the
        // queue.
        if (appliedWelcome_ &&
            (appliedWelcome_->ipv4 != entry.welcome.ipv4 || appliedWelcome_->ipv6 != entry.welcome.ipv6)) {
            owner->handleInterruption(OstaError::permanent("Узлы выдали несовместимые адреса устройства"),
                                      entry.generation);
            return;
        }

        const Date now = clock_->now();
        // Expired leases go first, then each route of this entry starts a fresh 600 seconds. A
        // route last listed at second 0 is still merged at 599 and dropped at 600, but only when
        // an entry is handled, as no timer runs for leases.
        std::erase_if(routeLeases_, [now](const auto& item) { return !(item.second.expires > now); });
        for (const auto& route : entry.welcome.routes) {
            routeLeases_.insert_or_assign(leaseKey(route), Lease{route, now + leaseSeconds});
        }
        if (routeLeases_.size() > maxLeases) {
            owner->handleInterruption(OstaError::message("Превышен лимит сохранённых маршрутов"), entry.generation);
            return;
        }

        // The entry's own routes are in the leases by now, so the list is rebuilt from them alone.
        // The map and the stable sort give one order, whatever order the welcomes listed the
        // routes in.
        TunnelWelcome effective = entry.welcome;
        effective.routes.clear();
        for (const auto& [key, lease] : routeLeases_) effective.routes.push_back(lease.route);
        std::stable_sort(effective.routes.begin(), effective.routes.end(),
                         [](const TunnelRoute& a, const TunnelRoute& b) { return a.address < b.address; });

        const bool fullTunnel = effective.fullTunnelActive(now);
        auto endpoints = owner->settingsKnownEndpoints();
        // The column is compared with the one applied, so a full tunnel whose deadline has since
        // passed counts as a change even if the welcome is the same. The confirmation is still
        // sent, since the entry's revision may be new.
        if (appliedWelcome_ && fullTunnel == appliedFullTunnel_ &&
            sameSettingsApartFromColumn(effective, *appliedWelcome_, now) && appliedEndpoints_ == endpoints) {
            logger_.info("Keeping existing routes for connection generation=" + std::to_string(entry.generation));
            owner->confirmSettings(effective, entry.revision, entry.generation);
            continue;
        }

        auto settings =
            TunnelSettingsComposition::compose(effective, endpoints, owner->settingsRemoteAddress(), fullTunnel);
        applyingSettings_ = true;
        owner->recordSettingsEvent("connect", "settings_apply_started", owner->settingsNodeId(), 0);
        const double started = clock_->uptime();
        std::weak_ptr<TunnelSettingsPump> weak = weak_from_this();
        // The queue is captured by itself, so the completion can hop from any thread without
        // locking the pump there. The values being applied travel along and become the applied
        // state only on success.
        apply_(std::move(settings),
               [weak, queue = queue_, started, effective, fullTunnel, endpoints = std::move(endpoints),
                generation = entry.generation, revision = entry.revision](std::optional<Error> error) mutable {
                   queue.post([weak, error = std::move(error), started, effective = std::move(effective), fullTunnel,
                               endpoints = std::move(endpoints), generation, revision]() mutable {
                       if (auto self = weak.lock()) {
                           self->applyCompleted(std::move(error), started, std::move(effective), fullTunnel,
                                                std::move(endpoints), generation, revision);
                       }
                   });
               });
        // Later entries wait here; applyCompleted resumes the pump.
        return;
    }
}

void TunnelSettingsPump::applyCompleted(std::optional<Error> error, double started, TunnelWelcome welcome,
                                        bool fullTunnel, std::set<std::string> endpoints, std::int64_t generation,
                                        std::optional<std::uint64_t> revision) {
    auto owner = this->owner();
    if (!owner) return;
    applyingSettings_ = false;
    owner->recordSettingsEvent("connect", error ? "settings_apply_failed" : "settings_applied", "",
                               clock_->uptime() - started);
    if (owner->settingsRunning()) {
        // A success is recorded even if the generation has moved on, because the system now holds
        // those settings. Only the current generation is confirmed or interrupted.
        const bool current = generation == owner->settingsGeneration();
        if (!error) {
            appliedWelcome_ = welcome;
            appliedFullTunnel_ = fullTunnel;
            appliedEndpoints_ = std::move(endpoints);
            if (current) owner->confirmSettings(welcome, revision, generation);
        } else if (current) {
            owner->handleInterruption(*error, generation);
        }
    }
    // Takes the next entry or, after a stop, starts the release that had to wait for this apply.
    applyPendingSettings();
}

// Repeated requests share one clear, one guard and the first start time; each only adds its
// completion. The guard is armed before the pump runs, so it also bounds the wait for an apply in
// flight.
void TunnelSettingsPump::requestSettingsRelease(std::function<void()> completion) {
    settingsReleaseRequested_ = true;
    if (!settingsReleaseStarted_) settingsReleaseStarted_ = clock_->uptime();
    settingsReleaseCompletions_.push_back(std::move(completion));
    if (!settingsReleaseTimeout_) {
        std::weak_ptr<TunnelSettingsPump> weak = weak_from_this();
        settingsReleaseTimeout_ = queue_.postAfter(releaseGuardSeconds, [weak] {
            if (auto self = weak.lock()) self->releaseGuardFired();
        });
    }
    applyPendingSettings();
}

void TunnelSettingsPump::releaseStep() {
    if (releasingSettings_ || !settingsReleaseRequested_) return;
    releasingSettings_ = true;
    std::weak_ptr<TunnelSettingsPump> weak = weak_from_this();
    apply_(std::nullopt, [weak, queue = queue_](std::optional<Error> error) {
        queue.post([weak, error = std::move(error)]() mutable {
            if (auto self = weak.lock()) self->settingsCleared(std::move(error));
        });
    });
}

// The applied state and the leases are forgotten even when the clear failed. The duration counts
// from the first request: requested at uptime 100, with an apply ending at 102 and the clear at
// 103, it is 3 seconds.
void TunnelSettingsPump::settingsCleared(std::optional<Error> error) {
    auto owner = this->owner();
    if (!owner) return;
    releasingSettings_ = false;
    settingsReleaseRequested_ = false;
    appliedWelcome_.reset();
    appliedFullTunnel_ = false;
    appliedEndpoints_.clear();
    routeLeases_.clear();
    const double duration = settingsReleaseStarted_ ? clock_->uptime() - *settingsReleaseStarted_ : 0;
    owner->recordSettingsEvent("stop", error ? "settings_clear_failed" : "settings_cleared", "", duration);
    settingsReleaseStarted_.reset();
    owner->sampleStatus(true);
    finishRelease();
}

// Only releases the waiting callers. The flags stay as they are, so a clear still in flight ends
// in settingsCleared later and finds no completions left to run twice.
void TunnelSettingsPump::releaseGuardFired() {
    auto owner = this->owner();
    if (!owner) return;
    if (settingsReleaseCompletions_.empty()) return;
    owner->recordSettingsEvent("stop", "settings_clear_timeout", "", 0);
    owner->sampleStatus(true);
    finishRelease();
}

void TunnelSettingsPump::finishRelease() {
    settingsReleaseTimeout_.cancel();
    settingsReleaseTimeout_ = Cancelable();
    // Moved out before running, since a completion may request another release and so append to
    // the member during the loop.
    auto completions = std::move(settingsReleaseCompletions_);
    settingsReleaseCompletions_.clear();
    for (auto& completion : completions) completion();
}

}  // namespace qm
