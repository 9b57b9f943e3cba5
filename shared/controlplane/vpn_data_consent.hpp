#pragma once

// The user's consent to the processing of VPN data, as the app stores it in
// the user defaults. The control plane asks for it before every call that
// needs the device's access.

#include <string_view>

#include "platform/store/defaults_store.hpp"

namespace qm {

// The defaults key of the VPN-data consent and the version the user accepted.
inline constexpr std::string_view vpnDataConsentKey = "quillmere.vpnDataConsent";
inline constexpr std::string_view vpnDataConsentVersion = "vpn-data-v1";

// True exactly when `defaults` hold, under "quillmere.vpnDataConsent", the
// string "vpn-data-v1". Never fails: an unreadable defaults file holds no
// consent.
bool hasVPNDataConsent(const DefaultsStore& defaults);

}  // namespace qm
