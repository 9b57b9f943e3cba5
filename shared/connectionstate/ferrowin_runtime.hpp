#pragma once

#include <optional>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "shared/controlplane/runtime_value_store.hpp"

namespace qm {

// The tunnel's process-wide runtime state: the runtime value store
// (shared/controlplane/runtime_value_store.hpp) and, under its lock, the
// consent and progress line below. Everything is created on first use and
// lives as long as the process; nothing is persisted.
namespace FerrowinRuntime {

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

// Longest progress line kept, in user-perceived characters.
inline constexpr std::size_t maximumProgressCharacters = 200;
// Publishes `text` as the progress line: its first 200 user-perceived
// characters, set under lock(). Callable from any thread.
void publishProgress(std::string_view text);
// The progress line now, read under lock(). Callable from any thread.
std::string currentProgress();

}  // namespace FerrowinRuntime
}  // namespace qm
