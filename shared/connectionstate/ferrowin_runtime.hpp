#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"

namespace qm {

// The tunnel's process-wide runtime state. Its value store keeps, in memory
// only, the three shared records that the app and the browser handler keep in
// the secure store: inside the tunnel the shared secure store reads and writes
// them here. Everything is created on first use and lives as long as the
// process; nothing is persisted.
namespace FerrowinRuntime {

inline constexpr std::array<std::string_view, 3> allowedKeys = {
    "browser-tunnel-state",
    "support-diagnostic-marker",
    "support-diagnostic-tunnel",
};
// The largest value the store keeps, in bytes.
inline constexpr std::size_t maximumValueSize = 128000;

bool isAllowedKey(std::string_view key) noexcept;

// The lock that guards values(), tunnelConsent() and progressText(). Not
// re-entrant; it is never held while calling out of the store. A caller holding the support report's
// lock may take it, never the reverse.
std::mutex& lock();
// The stored values; touch only while holding lock().
std::map<std::string, Bytes, std::less<>>& values();
// The tunnel's in-memory copy of the user's diagnostics consent (the JSON of the
// consent record), absent when the process starts; touch only while holding lock().
std::optional<Bytes>& tunnelConsent();
// The same copy under the name the settings exchange gives it: the consent of
// the last settings received.
inline std::optional<Bytes>& receivedConsent() { return tunnelConsent(); }
// The tunnel's last published progress line (at most 200 characters), empty
// when the process starts; the runtime reply carries it to the app. Touch only
// while holding lock().
std::string& progressText();

// The bytes stored under `key`; absent for a key outside allowedKeys or one
// that holds nothing.
std::optional<Bytes> value(std::string_view key);

// Stores `value` under `key`, or removes the key when `value` is absent. A key
// outside allowedKeys, or a value over maximumValueSize bytes, is ignored
// silently and the previous value stays.
void setValue(std::optional<Bytes> value, std::string_view key);

}  // namespace FerrowinRuntime
}  // namespace qm
