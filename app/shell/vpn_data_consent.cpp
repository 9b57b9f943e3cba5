/*
 * Answers the consent question by passing the standard defaults store to the overload that takes a
 * store.
 */
#include "app/shell/vpn_data_consent.hpp"

#include "platform/store/defaults_store.hpp"

namespace qm {

bool hasVPNDataConsent() { return hasVPNDataConsent(DefaultsStore::standard()); }

}  // namespace qm
