// A welcome becomes the tunnel's settings: both columns, the fixed
// exclusions, DNS, endpoint host routes in every mode and masks from
// prefixes.

#include <gtest/gtest.h>

#include <limits>

#include "tunnel/provider/tunnel_settings_composition.hpp"

namespace qm {
namespace {

// Checks how a server's welcome, the set of endpoints and the remote address are composed into the
// tunnel's network settings. The last argument of compose picks the column: false routes just the
// networks the welcome lists, true routes everything except local ranges. In both columns the
// endpoints' addresses are excluded, since the transport's own traffic must stay outside the
// tunnel. Each test starts from this one welcome, which has no DNS server, and adds one where it
// matters.
TunnelWelcome welcome() {
    TunnelWelcome welcome;
    welcome.version = 1;
    welcome.ipv4 = "10.77.0.2";
    welcome.ipv6 = "fd00:77::2";
    welcome.mtu = 1280;
    welcome.routes = {{"203.0.113.0", 24}, {"198.51.100.10", 32}, {"2001:db8:1::", 48},
                      {"2001:db8:2::10", 128}, {"192.0.2.0", 20}};
    welcome.policyVersion = "p1";
    return welcome;
}

const std::set<std::string> endpoints{"198.51.100.10", "2001:db8:2::10", "node.example", "198.51.100.7"};

TEST(TunnelSettingsComposition, ServicesColumnRoutesOnlyTheWelcomesNetworks) {
    auto source = welcome();
    source.dnsServer = "10.77.0.1";
    source.domainRules = std::vector<std::string>{"cats.example"};
    const auto settings = TunnelSettingsComposition::compose(source, endpoints, "198.51.100.10", false);

    EXPECT_EQ(settings.tunnelRemoteAddress, "198.51.100.10");
    EXPECT_EQ(settings.mtu, 1280);
    const auto& v4 = *settings.ipv4Settings;
    EXPECT_EQ(v4.addresses, std::vector<std::string>{"10.77.0.2"});
    // The tunnel's own address is a single host, so its mask is /32 here and its IPv6 prefix 128.
    EXPECT_EQ(v4.subnetMasks, std::vector<std::string>{"255.255.255.255"});
    // The endpoint's own route is left out; the DNS server gets a host route.
    EXPECT_EQ(*v4.includedRoutes, (std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0"},
                                                          {"192.0.2.0", "255.255.240.0"},
                                                          {"10.77.0.1", "255.255.255.255"}}));
    // Endpoints in text order; a name is no route.
    EXPECT_EQ(*v4.excludedRoutes, (std::vector<IPv4Route>{{"198.51.100.10", "255.255.255.255"},
                                                          {"198.51.100.7", "255.255.255.255"}}));
    const auto& v6 = *settings.ipv6Settings;
    EXPECT_EQ(v6.addresses, std::vector<std::string>{"fd00:77::2"});
    EXPECT_EQ(v6.networkPrefixLengths, std::vector<std::int64_t>{128});
    // An IPv6 endpoint (the reserve entry's address) stays outside the
    // tunnel in this column too, or the transport would route into itself.
    EXPECT_EQ(*v6.includedRoutes, (std::vector<IPv6Route>{{"2001:db8:1::", 48}}));
    EXPECT_EQ(*v6.excludedRoutes, (std::vector<IPv6Route>{{"2001:db8:2::10", 128}}));
    ASSERT_TRUE(settings.dnsSettings);
    EXPECT_EQ(*settings.dnsSettings, (DNSSettings{{"10.77.0.1"}, std::vector<std::string>{"cats.example"}, true}));
}

TEST(TunnelSettingsComposition, ServicesColumnWithoutIPv6EndpointsLeavesExclusionsUnset) {
    const auto settings = TunnelSettingsComposition::compose(welcome(), {"198.51.100.7"}, "198.51.100.7", false);
    // The IPv6 exclusions stay unset when no IPv6 endpoint exists, whereas the IPv4 list is
    // present even when empty, as the last case shows. Code reading the settings must handle both
    // forms.
    EXPECT_FALSE(settings.ipv6Settings->excludedRoutes.has_value());
    EXPECT_FALSE(settings.dnsSettings.has_value());
    EXPECT_EQ(*settings.ipv4Settings->excludedRoutes, (std::vector<IPv4Route>{{"198.51.100.7", "255.255.255.255"}}));
    const auto none = TunnelSettingsComposition::compose(welcome(), {}, "198.51.100.7", false);
    ASSERT_TRUE(none.ipv4Settings->excludedRoutes.has_value());
    EXPECT_TRUE(none.ipv4Settings->excludedRoutes->empty());
}

TEST(TunnelSettingsComposition, FullTunnelRoutesEverythingButLocalRangesAndEndpoints) {
    auto source = welcome();
    source.dnsServer = "10.77.0.1";
    source.domainRules = std::vector<std::string>{"cats.example"};
    const auto settings = TunnelSettingsComposition::compose(source, endpoints, "198.51.100.10", true);

    const auto& v4 = *settings.ipv4Settings;
    EXPECT_EQ(*v4.includedRoutes,
              (std::vector<IPv4Route>{IPv4Route::defaultRoute(), {"1.1.1.1", "255.255.255.255"}}));
    EXPECT_EQ(*v4.excludedRoutes, (std::vector<IPv4Route>{
                                      {"10.0.0.0", "255.0.0.0"},
                                      {"100.64.0.0", "255.192.0.0"},
                                      {"169.254.0.0", "255.255.0.0"},
                                      {"172.16.0.0", "255.240.0.0"},
                                      {"192.0.0.0", "255.255.255.0"},
                                      {"192.168.0.0", "255.255.0.0"},
                                      {"198.18.0.0", "255.254.0.0"},
                                      {"224.0.0.0", "224.0.0.0"},
                                      {"198.51.100.10", "255.255.255.255"},
                                      {"198.51.100.7", "255.255.255.255"},
                                  }));
    const auto& v6 = *settings.ipv6Settings;
    EXPECT_EQ(*v6.includedRoutes, (std::vector<IPv6Route>{IPv6Route::defaultRoute()}));
    // ::/3 takes in every address whose first group is below 2000, and fc00::/7 includes the
    // tunnel's own fd00:77::2.
    EXPECT_EQ(*v6.excludedRoutes,
              (std::vector<IPv6Route>{{"::", 3}, {"fc00::", 7}, {"fe80::", 10}, {"ff00::", 8}, {"2001:db8:2::10", 128}}));
    EXPECT_EQ(*settings.dnsSettings, (DNSSettings{{"1.1.1.1"}, std::vector<std::string>{""}, true}));

    const auto withoutDNS = TunnelSettingsComposition::compose(welcome(), endpoints, "198.51.100.10", true);
    EXPECT_FALSE(withoutDNS.dnsSettings.has_value());
    EXPECT_EQ(withoutDNS.ipv4Settings->includedRoutes->size(), 1u);
}

TEST(TunnelSettingsComposition, MaskFromPrefix) {
    // The prefix is the number of leading one bits: 20 gives two full octets and 11110000, which
    // is 240. Values outside 0 to 32 are clamped to the nearer end, so -3 acts as 0 and 40 as 32.
    // Subtracting the smallest 64-bit value from 32 would overflow, which is undefined for signed
    // integers.
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {-3, "0.0.0.0"},          {0, "0.0.0.0"},           {1, "128.0.0.0"},         {8, "255.0.0.0"},
        {16, "255.255.0.0"},      {20, "255.255.240.0"},    {31, "255.255.255.254"}, {32, "255.255.255.255"},
        {40, "255.255.255.255"},
        // The ends of the type: clamped before anything is subtracted.
        {std::numeric_limits<std::int64_t>::min(), "0.0.0.0"},
        {std::numeric_limits<std::int64_t>::min() + 7, "0.0.0.0"},
        {std::numeric_limits<std::int64_t>::max(), "255.255.255.255"},
    };
    for (const auto& [prefix, mask] : cases) {
        EXPECT_EQ(TunnelSettingsComposition::maskFromPrefix(prefix), mask) << prefix;
    }
}

}  // namespace
}  // namespace qm
