/*
 * Checks that the consent query holds for one exact stored string, by rewriting a single key in a
 * fresh store and asking again after every change.
 */
#include <gtest/gtest.h>

#include "shared/controlplane/vpn_data_consent.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

TEST(VPNDataConsent, OnlyTheAcceptedVersionCounts) {
    test::TempDir dir;
    DefaultsStore store(dir.path() / "defaults.json");

    EXPECT_FALSE(hasVPNDataConsent(store));  // no file at all
    store.setString("quillmere.vpnDataConsent", "vpn-data-v0");
    EXPECT_FALSE(hasVPNDataConsent(store));
    // Same letters in another case must not count.
    store.setString("quillmere.vpnDataConsent", "VPN-DATA-V1");
    EXPECT_FALSE(hasVPNDataConsent(store));
    // A value of another type reads as no consent.
    store.setBool("quillmere.vpnDataConsent", true);
    EXPECT_FALSE(hasVPNDataConsent(store));
    store.setString("quillmere.vpnDataConsent", "vpn-data-v1");
    EXPECT_TRUE(hasVPNDataConsent(store));
    store.remove("quillmere.vpnDataConsent");
    EXPECT_FALSE(hasVPNDataConsent(store));
}

}  // namespace
}  // namespace qm
