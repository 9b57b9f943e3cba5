/*
 * Turns tunnel settings into rtnetlink requests for one device and remembers what the kernel
 * accepted. The small builders each fill one message and return 0 or an errno, and their callers
 * decide which codes count as failure. apply builds a plan, opens a socket and passes both to
 * install, which compares the plan with installed_, rules_, linkUp_ and dnsInstalled_ and sends
 * only the differences. It works in the order link, addresses, rules, routes, DNS, and updates
 * each record right after its step succeeds. release undoes what those members hold, while
 * removeLeftovers uses none of them and finds the routes by asking the kernel.
 */
#include "platform/netconfig/netlink_settings_applier.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/netconfig/ipv6_switch.hpp"
#include "platform/netconfig/rtnetlink_socket.hpp"

namespace qm {

namespace {

using Family = RoutingPlan::Family;
using Prefix = RoutingPlan::Prefix;
using RouteKind = RoutingPlan::RouteKind;

std::uint8_t addressFamily(Family family) { return family == Family::ipv4 ? AF_INET : AF_INET6; }

// `code` is a positive errno. It becomes the Error's code unchanged, so callers can still tell
// causes apart, and its text goes into the message.
Error netlinkError(int code, const std::string& what) {
    return Error(std::string(netconfigErrorDomain), code, "Netlink " + what + " failed: " + std::strerror(code));
}

// Deleting what is already gone (the device went away, a clean-up ran, the
// kernel has no such family) is no failure.
bool gone(int code) {
    // ENOENT and ESRCH cover a missing rule or route, EADDRNOTAVAIL a missing address, ENODEV a
    // vanished device and EAFNOSUPPORT a missing family. Code 0 is included, so callers can test a
    // delete with this one call.
    return code == 0 || code == ENOENT || code == ESRCH || code == ENODEV || code == EADDRNOTAVAIL ||
           code == EAFNOSUPPORT;
}

// The plan without its IPv6 addresses and routes.
RoutingPlan ipv4Only(RoutingPlan plan) {
    std::erase_if(plan.addresses, [](const Prefix& prefix) { return prefix.family == Family::ipv6; });
    std::erase_if(plan.routes, [](const auto& entry) { return entry.first.family == Family::ipv6; });
    return plan;
}

// The header's table field has eight bits, so a larger number goes only into the 32-bit attribute.
// Table 7119 leaves the field at RT_TABLE_UNSPEC; a plain cast would have named table 207 instead.
// `attribute` differs by message: FRA_TABLE for rules, RTA_TABLE for routes.
void setTable(nlmsghdr* message, std::uint8_t& field, std::uint32_t table, std::uint16_t attribute) {
    field = table < 256 ? static_cast<std::uint8_t>(table) : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
    mnl_attr_put_u32(message, attribute, table);
}

// No link-local address: the tunnel is point-to-point, and the address
// would only send listener reports and router solicitations to the node.
// Must be set before the link goes up; a kernel without IPv6 refuses it,
// which is fine.
void noLinkLocalAddress(RtnetlinkSocket& socket, int interfaceIndex) {
    auto* message = socket.header(RTM_NEWLINK, 0);
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = interfaceIndex;
    // The kernel expects the mode two levels down: IFLA_AF_SPEC holds one nest for each address
    // family, whose attribute type is the family number itself. The nests must be closed innermost
    // first so that their lengths come out right.
    auto* perFamily = mnl_attr_nest_start(message, IFLA_AF_SPEC);
    auto* inet6 = mnl_attr_nest_start(message, AF_INET6);
    mnl_attr_put_u8(message, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
    mnl_attr_nest_end(message, inet6);
    mnl_attr_nest_end(message, perFamily);
    (void)socket.request(message);
}

int link(RtnetlinkSocket& socket, int interfaceIndex, std::optional<std::int64_t> mtu) {
    auto* message = socket.header(RTM_NEWLINK, 0);
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = interfaceIndex;
    info->ifi_flags = IFF_UP;
    // ifi_change is the mask of flags to touch, so the device's other flags stay as they are.
    info->ifi_change = IFF_UP;
    // RoutingPlan::from has limited the MTU to 68..65535, so the cast loses nothing. Without an
    // MTU the attribute is left out and the device keeps the one it has.
    if (mtu) mnl_attr_put_u32(message, IFLA_MTU, static_cast<std::uint32_t>(*mtu));
    return socket.request(message);
}

int address(RtnetlinkSocket& socket, bool add, int interfaceIndex, const Prefix& prefix) {
    // Create together with replace makes adding an address that is already there succeed instead
    // of returning EEXIST.
    auto* message = socket.header(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    info->ifa_family = addressFamily(prefix.family);
    info->ifa_prefixlen = prefix.length;
    info->ifa_scope = RT_SCOPE_UNIVERSE;
    info->ifa_index = static_cast<unsigned>(interfaceIndex);
    if (prefix.family == Family::ipv6) {
        // A point-to-point device has no neighbours to ask: usable at once.
        info->ifa_flags = IFA_F_NODAD;
        // The 32-bit attribute takes precedence over the 8-bit header field when both are present,
        // so the two must agree.
        mnl_attr_put_u32(message, IFA_FLAGS, IFA_F_NODAD);
    }
    // On a point-to-point device IFA_LOCAL is the own address and IFA_ADDRESS the peer's. Giving
    // both the same value means no separate peer.
    mnl_attr_put(message, IFA_LOCAL, prefix.size(), prefix.bytes.data());
    mnl_attr_put(message, IFA_ADDRESS, prefix.size(), prefix.bytes.data());
    return socket.request(message);
}

int rule(RtnetlinkSocket& socket, bool add, Family family, const PolicyTable& table) {
    // Unlike addresses and routes, a rule is added exclusively: an identical one is reported as
    // EEXIST rather than doubled, and install accepts that code.
    auto* message = socket.header(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* header = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    header->family = addressFamily(family);
    header->action = FR_ACT_TO_TBL;
    setTable(message, header->table, table.table, FRA_TABLE);
    mnl_attr_put_u32(message, FRA_PRIORITY, table.priority);
    return socket.request(message);
}

// Adds and deletes fill in the same fields, because the kernel matches a delete against the type,
// scope and protocol as well as the prefix. `kind` must therefore be the one the route was added
// with.
int route(RtnetlinkSocket& socket, bool add, int interfaceIndex, const Prefix& prefix, RouteKind kind,
          const PolicyTable& table) {
    auto* message = socket.header(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    header->rtm_family = addressFamily(prefix.family);
    header->rtm_dst_len = prefix.length;
    header->rtm_protocol = RTPROT_STATIC;
    setTable(message, header->rtm_table, table.table, RTA_TABLE);
    // A default route has no destination attribute; the zero rtm_dst_len alone says that it
    // matches everything.
    if (prefix.length > 0) mnl_attr_put(message, RTA_DST, prefix.size(), prefix.bytes.data());
    if (kind == RouteKind::viaTunnel) {
        header->rtm_type = RTN_UNICAST;
        // Link scope marks an IPv4 destination reached directly through the device, without a
        // gateway.
        header->rtm_scope = prefix.family == Family::ipv4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
        // An index of 0 means the device is unknown, as removeLeftovers may pass it; the route is
        // then matched without one.
        if (interfaceIndex > 0) mnl_attr_put_u32(message, RTA_OIF, static_cast<std::uint32_t>(interfaceIndex));
    } else {
        // Falls through to the next rule: the main table decides.
        header->rtm_type = RTN_THROW;
        header->rtm_scope = RT_SCOPE_UNIVERSE;
    }
    return socket.request(message);
}

void require(int code, const std::string& what) {
    if (code != 0) throw netlinkError(code, what);
}

}  // namespace

NetlinkSettingsApplier::NetlinkSettingsApplier(int interfaceIndex, std::shared_ptr<LinkDns> dns, PolicyTable table,
                                               std::filesystem::path ipv6Conf)
    : interfaceIndex_(interfaceIndex), dns_(std::move(dns)), table_(table), ipv6Conf_(std::move(ipv6Conf)) {}

void NetlinkSettingsApplier::apply(std::optional<TunnelNetworkSettings> settings, Completion completion) {
    if (!settings) {
        completion(release());
        return;
    }
    try {
        // The settings are parsed before the socket is opened, so invalid ones are reported
        // without any change to the machine.
        auto plan = RoutingPlan::from(*settings);
        char name[IF_NAMESIZE] = {};
        // The switch is looked up by device name. If the index no longer has a name, the IPv6 half
        // stays in the plan and any failure comes from the requests themselves.
        const bool withoutIpv6 = if_indextoname(static_cast<unsigned>(interfaceIndex_), name) != nullptr &&
                                 ipv6SwitchedOff(ipv6Conf_, name);
        if (withoutIpv6) plan = ipv4Only(std::move(plan));
        std::optional<LinkDnsSettings> dns;
        if (settings->dnsSettings) dns = LinkDnsSettings::from(*settings->dnsSettings);
        RtnetlinkSocket socket;
        install(socket, plan, dns, withoutIpv6);
    } catch (const Error& error) {
        completion(error);
        return;
    }
    // Called outside the try block, so an Error thrown by the completion itself cannot make it run
    // a second time.
    completion(std::nullopt);
}

void NetlinkSettingsApplier::install(RtnetlinkSocket& socket, const RoutingPlan& plan,
                                     const std::optional<LinkDnsSettings>& dns, bool withoutIpv6) {
    if (!linkUp_) noLinkLocalAddress(socket, interfaceIndex_);
    // A changed MTU on a link that is already up sends this one request again, without repeating
    // the link-local setting above.
    if (!linkUp_ || plan.mtu != installed_.mtu) {
        require(link(socket, interfaceIndex_, plan.mtu), "link set");
        linkUp_ = true;
        installed_.mtu = plan.mtu;
    }
    for (const auto& prefix : plan.addresses) {
        if (std::find(installed_.addresses.begin(), installed_.addresses.end(), prefix) != installed_.addresses.end()) {
            continue;
        }
        // Recorded one at a time: if the second of three addresses fails, the first is already in
        // installed_, and the next apply starts with the second.
        require(address(socket, true, interfaceIndex_, prefix), "address add " + prefix.text());
        installed_.addresses.push_back(prefix);
    }
    for (auto it = installed_.addresses.begin(); it != installed_.addresses.end();) {
        if (std::find(plan.addresses.begin(), plan.addresses.end(), *it) != plan.addresses.end()) {
            ++it;
            continue;
        }
        // Stale addresses go only after the new ones are in. An address that has already vanished
        // is dropped from the record like a deleted one.
        const int code = address(socket, false, interfaceIndex_, *it);
        if (!gone(code)) throw netlinkError(code, "address delete " + it->text());
        it = installed_.addresses.erase(it);
    }
    // The rules come before the routes. While the table has no matching route, a lookup falls
    // through to the next rule, so traffic keeps its old path until the routes arrive. Later
    // applies leave the rules alone; only release removes them.
    for (auto family : {Family::ipv4, Family::ipv6}) {
        if (family == Family::ipv6 && withoutIpv6) continue;
        if (std::find(rules_.begin(), rules_.end(), family) != rules_.end()) continue;
        const int code = rule(socket, true, family, table_);
        // EEXIST means the same rule is already in place, for example from an earlier run. It is
        // recorded as this object's own, so release deletes it.
        if (code != 0 && code != EEXIST) throw netlinkError(code, "rule add");
        rules_.push_back(family);
    }
    // New and changed routes first, so nothing is briefly unrouted.
    for (const auto& [prefix, kind] : plan.routes) {
        auto it = installed_.routes.find(prefix);
        // A prefix whose kind changed, say from viaTunnel to excluded, is sent again and replaces
        // the old route in place.
        if (it != installed_.routes.end() && it->second == kind) continue;
        require(route(socket, true, interfaceIndex_, prefix, kind, table_), "route add " + prefix.text());
        installed_.routes[prefix] = kind;
    }
    for (auto it = installed_.routes.begin(); it != installed_.routes.end();) {
        // Only the prefix is compared. A changed kind was dealt with above, and deleting here by
        // kind would take out the route just installed.
        if (plan.routes.contains(it->first)) {
            ++it;
            continue;
        }
        const int code = route(socket, false, interfaceIndex_, it->first, it->second, table_);
        if (!gone(code)) throw netlinkError(code, "route delete " + it->first.text());
        it = installed_.routes.erase(it);
    }
    // DNS comes last, once the routes to the servers exist. dnsInstalled_ changes only after the
    // resolver call returns, so after a throw the next apply sees the same difference and tries
    // again.
    if (dns != dnsInstalled_) {
        if (dns) {
            dns_->set(interfaceIndex_, *dns);
        } else {
            dns_->revert(interfaceIndex_);
        }
        dnsInstalled_ = dns;
    }
}

// Goes on after a failure so that one stubborn entry does not keep the rest in place, and returns
// the first failure only. Entries that are already gone do not count.
std::optional<Error> NetlinkSettingsApplier::release() {
    std::optional<Error> failure;
    auto note = [&failure](int code, const std::string& what) {
        if (!gone(code) && !failure) failure = netlinkError(code, what);
    };
    try {
        RtnetlinkSocket socket;
        for (const auto& [prefix, kind] : installed_.routes) {
            note(route(socket, false, interfaceIndex_, prefix, kind, table_), "route delete " + prefix.text());
        }
        for (auto family : rules_) note(rule(socket, false, family, table_), "rule delete");
        for (const auto& prefix : installed_.addresses) {
            note(address(socket, false, interfaceIndex_, prefix), "address delete " + prefix.text());
        }
    } catch (const Error& error) {
        if (!failure) failure = error;
    }
    // Kept apart from the netlink part, so DNS is reverted even when the socket could not be
    // opened.
    if (dnsInstalled_) {
        try {
            dns_->revert(interfaceIndex_);
        } catch (const Error& error) {
            if (!failure) failure = error;
        }
    }
    // Whatever could not be taken back is the daemon's clean-up's to remove;
    // this object starts from nothing again.
    installed_ = RoutingPlan{};
    rules_.clear();
    // The link is not taken down here. Clearing the flag makes the next apply send the link-local
    // setting and the link request again.
    linkUp_ = false;
    dnsInstalled_.reset();
    return failure;
}

void NetlinkSettingsApplier::removeLeftovers(PolicyTable table) {
    RtnetlinkSocket socket;
    for (auto family : {Family::ipv4, Family::ipv6}) {
        // One rule per run at most, but a rule added twice by hand is taken too.
        for (int i = 0; i < 64; ++i) {
            const int code = rule(socket, false, family, table);
            if (gone(code)) break;
            if (code != 0) throw netlinkError(code, "rule delete");
        }
    }
    struct Found {
        Prefix prefix;
        RouteKind kind;
        int interfaceIndex;
    };
    // Routes are collected first and deleted after the dumps, because a delete sent from the
    // callback would mix its answer with the rest of the dump on the same socket.
    std::vector<Found> found;
    std::error_code noIpv6;
    // The error_code overload does not throw; a path that cannot be examined counts as a kernel
    // without IPv6.
    const bool kernelHasIpv6 = std::filesystem::exists(kernelIpv6Conf, noIpv6);
    for (auto family : {Family::ipv4, Family::ipv6}) {
        if (family == Family::ipv6 && !kernelHasIpv6) continue;
        auto* message = socket.header(RTM_GETROUTE, 0);
        auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
        header->rtm_family = addressFamily(family);
        socket.dump(message, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != RTM_NEWROUTE) return;
            const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(answer));
            // The 8-bit field is only a starting value. RTA_TABLE replaces it below, which a table
            // such as 7119 needs.
            std::uint32_t routeTable = route->rtm_table;
            Found item{};
            item.prefix.family = family;
            item.prefix.length = route->rtm_dst_len;
            item.kind = route->rtm_type == RTN_THROW ? RouteKind::excluded : RouteKind::viaTunnel;
            RtnetlinkSocket::forEachAttribute(answer, sizeof(rtmsg), [&](const nlattr* attribute) {
                switch (mnl_attr_get_type(attribute)) {
                case RTA_TABLE: routeTable = mnl_attr_get_u32(attribute); break;
                case RTA_OIF: item.interfaceIndex = static_cast<int>(mnl_attr_get_u32(attribute)); break;
                case RTA_DST:
                    // The size check keeps the copy within the family's address length. A default
                    // route has no RTA_DST, so its bytes stay as initialised.
                    if (mnl_attr_get_payload_len(attribute) == item.prefix.size()) {
                        std::memcpy(item.prefix.bytes.data(), mnl_attr_get_payload(attribute), item.prefix.size());
                    }
                    break;
                default: break;
                }
            });
            // The request names no table, so the answers are filtered here and other tables'
            // routes are left alone.
            if (routeTable == table.table) found.push_back(item);
        });
    }
    for (const auto& item : found) {
        const int code = route(socket, false, item.interfaceIndex, item.prefix, item.kind, table);
        if (!gone(code)) throw netlinkError(code, "route delete " + item.prefix.text());
    }
}

}  // namespace qm
