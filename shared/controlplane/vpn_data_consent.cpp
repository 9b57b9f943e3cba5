#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {

bool hasVPNDataConsent(const DefaultsStore& defaults) {
    // Reading the defaults never fails: a missing or unreadable file holds no consent.
    const auto consent = defaults.string(vpnDataConsentKey);
    return consent.value && *consent.value == vpnDataConsentVersion;
}

}  // namespace qm
