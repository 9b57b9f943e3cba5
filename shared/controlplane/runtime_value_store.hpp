#pragma once

// The tunnel's runtime value store: in memory only, it keeps the three shared
// records that the app and the browser handler keep in the secure store, so
// that inside the tunnel the shared secure store reads and writes them here.
// It sits with the control plane, under the tunnel's runtime state
// (FerrowinRuntime, shared/connectionstate/ferrowin_runtime.hpp), which adds
// what else the tunnel keeps under the same lock.

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"

namespace qm {

// One per tunnel program, made by its services set and shared by whoever
// reads or writes the tunnel's records; nothing is persisted.
class RuntimeValueStore {
public:
    static constexpr std::array<std::string_view, 3> allowedKeys = {
        "browser-tunnel-state",
        "support-diagnostic-marker",
        "support-diagnostic-tunnel",
    };
    // The largest value the store keeps, in bytes.
    static constexpr std::size_t maximumValueSize = 128000;

    static bool isAllowedKey(std::string_view key) noexcept;

    RuntimeValueStore() = default;
    RuntimeValueStore(const RuntimeValueStore&) = delete;
    RuntimeValueStore& operator=(const RuntimeValueStore&) = delete;

    // The lock that guards values() and the rest of the tunnel's runtime
    // state. Not re-entrant; it is never held while calling out of the store.
    // A caller holding the support report's lock may take it, never the
    // reverse.
    std::mutex& lock() const noexcept { return mutex_; }
    // The stored values; touch only while holding lock().
    std::map<std::string, Bytes, std::less<>>& values() noexcept { return values_; }
    const std::map<std::string, Bytes, std::less<>>& values() const noexcept { return values_; }

    // The bytes stored under `key`; absent for a key outside allowedKeys or
    // one that holds nothing.
    std::optional<Bytes> value(std::string_view key) const;

    // Stores `value` under `key`, or removes the key when `value` is absent. A
    // key outside allowedKeys, or a value over maximumValueSize bytes, is
    // ignored silently and the previous value stays.
    void setValue(std::optional<Bytes> value, std::string_view key);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> values_;
};

}  // namespace qm
