#pragma once

#include <string_view>

namespace qm {

// The defaults key of the VPN-data consent and the version the user accepted.
inline constexpr std::string_view vpnDataConsentKey = "quillmere.vpnDataConsent";
inline constexpr std::string_view vpnDataConsentVersion = "vpn-data-v1";

// True exactly when the user's defaults hold, under "quillmere.vpnDataConsent",
// the string "vpn-data-v1". No control-plane call and no push registration
// happens without it. Never fails: an unreadable defaults file holds no consent.
bool hasVPNDataConsent();

}  // namespace qm
