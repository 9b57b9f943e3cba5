/*
 * Answers lookups and stores from a map in memory while the state is ok; in any other state both
 * return that state and leave the map alone. One mutex guards the state, the map and the two
 * counters, so a test may change or read them while other threads call in.
 */
#include "platform/store/fake_item_keyring.hpp"

namespace qm {

void FakeItemKeyring::setState(Status state) {
    std::lock_guard guard(lock_);
    state_ = state;
}

std::map<std::string, Bytes> FakeItemKeyring::secrets() const {
    std::lock_guard guard(lock_);
    return secrets_;
}

void FakeItemKeyring::forget(const std::string& name) {
    std::lock_guard guard(lock_);
    secrets_.erase(name);
}

int FakeItemKeyring::lookups() const {
    std::lock_guard guard(lock_);
    return lookups_;
}

int FakeItemKeyring::stores() const {
    std::lock_guard guard(lock_);
    return stores_;
}

ItemKeyring::Answer FakeItemKeyring::lookup(const std::string& name) {
    std::lock_guard guard(lock_);
    // Counted before the state is checked, so calls that are turned away count too.
    ++lookups_;
    if (state_ != Status::ok) return {state_, {}, state_ == Status::refused ? "refused by the test" : ""};
    const auto found = secrets_.find(name);
    if (found == secrets_.end()) return {Status::notFound, {}, {}};
    return {Status::ok, found->second, {}};
}

ItemKeyring::Answer FakeItemKeyring::store(const std::string& name, const Bytes& secret) {
    std::lock_guard guard(lock_);
    ++stores_;
    if (state_ != Status::ok) return {state_, {}, state_ == Status::refused ? "refused by the test" : ""};
    secrets_[name] = secret;
    return {Status::ok, {}, {}};
}

}  // namespace qm
