#pragma once

// Tunnel network settings on Linux: the device's addresses (/32 and /128,
// IPv6 without duplicate detection), its MTU and link state, one private
// routing table chosen by a policy rule for each family, and the device's
// DNS through the link resolver. Each apply installs only the difference
// from what the previous one left (new routes first, then stale ones go),
// so a policy revision does not interrupt traffic. No settings takes every
// route, rule, address and DNS setting back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/netconfig/ipv6_switch.hpp"
#include "platform/netconfig/link_dns.hpp"
#include "platform/netconfig/network_settings_applier.hpp"
#include "platform/netconfig/routing_plan.hpp"

namespace qm {

class RtnetlinkSocket;

// The routing table the tunnel owns and the priority of the rules that send
// every lookup there first (below the main table's 32766).
struct PolicyTable {
    std::uint32_t table = 7119;
    std::uint32_t priority = 7119;
};

class NetlinkSettingsApplier final : public NetworkSettingsApplier {
public:
    // `ipv6Conf` is where the kernel's per-device IPv6 switches are read
    // (see ipv6_switch.hpp); tests point it elsewhere.
    NetlinkSettingsApplier(int interfaceIndex, std::shared_ptr<LinkDns> dns, PolicyTable table = {},
                           std::filesystem::path ipv6Conf = kernelIpv6Conf);

    // Synchronous: the completion runs before apply returns. A failed apply
    // leaves what it had installed so far recorded, so the next apply (or
    // the release) still diffs against the truth.
    void apply(std::optional<TunnelNetworkSettings> settings, Completion completion) override;

    // On a machine running without IPv6 (ipv6SwitchedOff) the IPv6 half of
    // the settings is left out rather than failing every apply.

    // Removes the rules that choose `table` and every route in it: what a
    // run that died without releasing left behind. Throws an Error.
    static void removeLeftovers(PolicyTable table);

private:
    void install(RtnetlinkSocket& socket, const RoutingPlan& plan, const std::optional<LinkDnsSettings>& dns,
                 bool withoutIpv6);
    std::optional<Error> release();

    int interfaceIndex_;
    std::shared_ptr<LinkDns> dns_;
    PolicyTable table_;
    std::filesystem::path ipv6Conf_;
    RoutingPlan installed_;
    std::vector<RoutingPlan::Family> rules_;
    bool linkUp_ = false;
    std::optional<LinkDnsSettings> dnsInstalled_;
};

}  // namespace qm
