// The translation of tunnel settings into kernel routes and link DNS, before
// anything reaches the kernel: every address checked, host bits cleared,
// exclusions winning over inclusions of the same network.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/core/error.hpp"
#include "platform/netconfig/link_dns.hpp"
#include "platform/netconfig/routing_plan.hpp"

namespace qm {
namespace {

using Kind = RoutingPlan::RouteKind;

// Keyed by prefix text, so a comparison does not depend on the order of the plan's routes.
std::map<std::string, Kind> routesOf(const RoutingPlan& plan) {
    std::map<std::string, Kind> routes;
    for (const auto& [prefix, kind] : plan.routes) routes[prefix.text()] = kind;
    return routes;
}

// Valid settings with one host address per family and both route lists unset, so a test changes
// only what it is about.
TunnelNetworkSettings baseSettings() {
    TunnelNetworkSettings settings;
    settings.mtu = 1280;
    settings.ipv4Settings = IPv4Settings{{"10.77.0.2"}, {"255.255.255.255"}, {}, {}};
    settings.ipv6Settings = IPv6Settings{{"fd00::2"}, {128}, {}, {}};
    return settings;
}

TEST(RoutingPlan, TranslatesAddressesRoutesAndExclusions) {
    auto settings = baseSettings();
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{
        IPv4Route::defaultRoute(), {"203.0.113.77", "255.255.255.0"}, {"198.51.100.10", "255.255.255.255"}};
    settings.ipv4Settings->excludedRoutes =
        std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"198.51.100.10", "255.255.255.255"}};
    settings.ipv6Settings->includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute(), {"2001:db8::1", 32}};
    settings.ipv6Settings->excludedRoutes = std::vector<IPv6Route>{{"2001:db8::10", 128}};

    const auto plan = RoutingPlan::from(settings);
    ASSERT_EQ(plan.addresses.size(), 2u);
    EXPECT_EQ(plan.addresses[0].text(), "10.77.0.2/32");
    EXPECT_EQ(plan.addresses[1].text(), "fd00::2/128");
    EXPECT_EQ(plan.mtu, 1280);
    const std::map<std::string, Kind> expected{
        {"0.0.0.0/0", Kind::viaTunnel},      {"203.0.113.0/24", Kind::viaTunnel},
        {"198.51.100.10/32", Kind::excluded}, {"10.0.0.0/8", Kind::excluded},
        {"::/0", Kind::viaTunnel},           {"2001:db8::/32", Kind::viaTunnel},
        {"2001:db8::10/128", Kind::excluded},
    };
    EXPECT_EQ(routesOf(plan), expected);
}

// An unset list and an empty one mean the same here: no routes, and no default route put in their
// place.
TEST(RoutingPlan, UnsetAndEmptyRouteListsInstallNothing) {
    auto settings = baseSettings();
    EXPECT_TRUE(RoutingPlan::from(settings).routes.empty());
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{};
    EXPECT_TRUE(RoutingPlan::from(settings).routes.empty());
}

TEST(RoutingPlan, RefusesInvalidValuesBeforeAnythingIsInstalled) {
    struct Case {
        const char* name;
        std::function<void(TunnelNetworkSettings&)> change;
    };
    const std::vector<Case> cases{
        {"address with a name", [](auto& s) { s.ipv4Settings->addresses = {"node.example"}; }},
        {"IPv6 text as IPv4", [](auto& s) { s.ipv4Settings->addresses = {"fd00::2"}; }},
        {"address injection", [](auto& s) { s.ipv4Settings->addresses = {"10.0.0.1; reboot"}; }},
        {"non-contiguous mask", [](auto& s) { s.ipv4Settings->subnetMasks = {"255.0.255.0"}; }},
        {"masks missing", [](auto& s) { s.ipv4Settings->subnetMasks = {}; }},
        {"route to a name",
         [](auto& s) { s.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"reserve.example", "255.255.255.255"}}; }},
        {"IPv6 prefix over 128",
         [](auto& s) { s.ipv6Settings->includedRoutes = std::vector<IPv6Route>{{"2001:db8::", 129}}; }},
        {"MTU too small", [](auto& s) { s.mtu = 20; }},
    };
    for (const auto& item : cases) {
        auto settings = baseSettings();
        item.change(settings);
        try {
            (void)RoutingPlan::from(settings);
            // Reached only when nothing was thrown; it records the failure without ending the
            // test, so the remaining cases still run.
            ADD_FAILURE() << item.name << ": accepted";
        } catch (const Error& error) {
            // Callers can rely on one domain, one code and one text prefix, whichever field was
            // wrong.
            EXPECT_EQ(error.domain(), netconfigErrorDomain) << item.name;
            EXPECT_EQ(error.code(), EINVAL) << item.name;
            EXPECT_TRUE(error.text().starts_with("Invalid network settings: ")) << item.name << ": " << error.text();
        }
    }
}

// An empty match domain stands for all names and turns into ".", the DNS root, and only then is
// the last field true. Named domains pass through unchanged, and an unset list gives no domains at
// all.
TEST(LinkDnsSettings, MatchDomainsBecomeRoutingDomains) {
    DNSSettings all{{"1.1.1.1"}, std::vector<std::string>{""}, true};
    EXPECT_EQ(LinkDnsSettings::from(all), (LinkDnsSettings{{"1.1.1.1"}, {"."}, true, true}));

    DNSSettings some{{"10.77.0.1"}, std::vector<std::string>{"example.com", "cats.example"}, true};
    EXPECT_EQ(LinkDnsSettings::from(some), (LinkDnsSettings{{"10.77.0.1"}, {"example.com", "cats.example"}, true, false}));

    DNSSettings none{{"10.77.0.1"}, std::nullopt, true};
    EXPECT_EQ(LinkDnsSettings::from(none), (LinkDnsSettings{{"10.77.0.1"}, {}, true, false}));

    // A server has to be given as an address; a host name is refused.
    DNSSettings bad{{"dns.example"}, std::nullopt, true};
    EXPECT_THROW((void)LinkDnsSettings::from(bad), Error);
}

}  // namespace
}  // namespace qm
