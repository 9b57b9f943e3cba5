/*
 * Keeps link DNS in memory: set and revert append to a call log and update a map of current
 * settings by interface index. One mutex guards the log, the map and the pending failure, and
 * readers get copies.
 */
#include "platform/netconfig/recording_link_dns.hpp"

#include "platform/core/error.hpp"

namespace qm {

void RecordingLinkDns::set(int interfaceIndex, const LinkDnsSettings& settings) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        // The failure is cleared before the throw, so it hits one call only. That call reaches
        // neither the log nor the map.
        auto error = std::move(*failure_);
        failure_.reset();
        throw error;
    }
    calls_.push_back({Call::Kind::set, interfaceIndex, settings});
    links_[interfaceIndex] = settings;
}

void RecordingLinkDns::revert(int interfaceIndex) {
    std::lock_guard lock(mutex_);
    if (failure_) {
        auto error = std::move(*failure_);
        failure_.reset();
        throw error;
    }
    // Logged even when the link had nothing set.
    calls_.push_back({Call::Kind::revert, interfaceIndex, {}});
    links_.erase(interfaceIndex);
}

std::vector<RecordingLinkDns::Call> RecordingLinkDns::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<LinkDnsSettings> RecordingLinkDns::current(int interfaceIndex) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(interfaceIndex);
    if (it == links_.end()) return std::nullopt;
    return it->second;
}

void RecordingLinkDns::failNext(Error error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

}  // namespace qm
