#pragma once

#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {

// The consent in this user's standard defaults. No control-plane call and no
// push registration happens without it. Never fails: an unreadable defaults
// file holds no consent.
bool hasVPNDataConsent();

}  // namespace qm
