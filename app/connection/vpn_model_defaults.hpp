#pragma once

// The user-defaults keys under which the connection model keeps the user's
// choices; the model reads them back when it starts and sign-out removes them.

#include <string_view>

namespace qm::VPNModelDefaults {

inline constexpr std::string_view startModeKey = "quillmere.startMode";
inline constexpr std::string_view reserveSelectedKey = "quillmere.reserveSelected";
inline constexpr std::string_view preferredNodeKey = "quillmere.preferredNode";

}  // namespace qm::VPNModelDefaults
