/*
 * Reads and writes a small in-memory map, checking the key against the fixed list before taking
 * the mutex.
 */
#include "shared/controlplane/runtime_value_store.hpp"

#include <algorithm>

namespace qm {

bool RuntimeValueStore::isAllowedKey(std::string_view key) noexcept {
    return std::find(allowedKeys.begin(), allowedKeys.end(), key) != allowedKeys.end();
}

std::optional<Bytes> RuntimeValueStore::value(std::string_view key) const {
    if (!isAllowedKey(key)) return std::nullopt;
    std::lock_guard guard(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // The copy is made before the guard is released, so a later write cannot change what the
    // caller received.
    return it->second;
}

void RuntimeValueStore::setValue(std::optional<Bytes> value, std::string_view key) {
    if (!isAllowedKey(key)) return;
    // Exactly maximumValueSize bytes still fits; an absent value skips this test and goes on to
    // the removal.
    if (value && value->size() > maximumValueSize) return;
    std::lock_guard guard(mutex_);
    if (value) {
        values_.insert_or_assign(std::string(key), std::move(*value));
    } else if (auto it = values_.find(key); it != values_.end()) {
        values_.erase(it);
    }
}

}  // namespace qm
