#include "app/shell/vpn_data_consent.hpp"

#include "platform/store/defaults_store.hpp"

namespace qm {

bool hasVPNDataConsent() {
    // Reading the defaults never fails: a missing or unreadable file holds no consent.
    const auto consent = DefaultsStore::standard().string(vpnDataConsentKey);
    return consent.value && *consent.value == vpnDataConsentVersion;
}

}  // namespace qm
