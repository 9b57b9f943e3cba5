/*
 * Asks the kernel for its routes, policy rules and addresses, once for IPv4 and once for IPv6,
 * then for its links, all over one rtnetlink socket. Each dump takes the same path: a request
 * header, the struct for that kind of object, and a callback that drops foreign entries and
 * records the rest. Routes and rules are picked by table, addresses and link by interface index.
 * Most results become text in sorted sets, so a test can compare them whatever order the kernel
 * answers in.
 */
#include "tests/support/netlink_read_back.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

#include "platform/netconfig/rtnetlink_socket.hpp"

namespace qm::test {

namespace {
std::string text(int family, const void* bytes, int length) {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(length);
}
}  // namespace

KernelState readKernelState(std::uint32_t table, int interfaceIndex) {
    KernelState state;
    RtnetlinkSocket socket;
    for (int family : {AF_INET, AF_INET6}) {
        auto* message = socket.header(RTM_GETROUTE, 0);
        auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
        header->rtm_family = static_cast<unsigned char>(family);
        socket.dump(message, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != RTM_NEWROUTE) return;
            const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(answer));
            // The header's table field is one byte, so an id such as 7119 fits only in the
            // RTA_TABLE attribute, which replaces this value when present.
            std::uint32_t routeTable = route->rtm_table;
            unsigned char destination[16] = {};
            RtnetlinkSocket::forEachAttribute(answer, sizeof(rtmsg), [&](const nlattr* attribute) {
                if (mnl_attr_get_type(attribute) == RTA_TABLE) routeTable = mnl_attr_get_u32(attribute);
                if (mnl_attr_get_type(attribute) == RTA_DST) {
                    std::memcpy(destination, mnl_attr_get_payload(attribute),
                                std::min<std::size_t>(16, mnl_attr_get_payload_len(attribute)));
                }
            });
            if (routeTable != table) return;
            // Every type but a throw route is written as " dev". Routes with the same destination
            // and ending fall together, as this is a set.
            state.tableRoutes.insert(text(family, destination, route->rtm_dst_len) +
                                     (route->rtm_type == RTN_THROW ? " throw" : " dev"));
        });

        auto* ruleMessage = socket.header(RTM_GETRULE, 0);
        auto* ruleHeader = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(ruleMessage, sizeof(fib_rule_hdr)));
        ruleHeader->family = static_cast<unsigned char>(family);
        socket.dump(ruleMessage, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != RTM_NEWRULE) return;
            const auto* rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(answer));
            std::uint32_t ruleTable = rule->table;
            // The kernel leaves the attribute out for priority 0, so 0 is the right value when
            // none is found.
            std::uint32_t priority = 0;
            RtnetlinkSocket::forEachAttribute(answer, sizeof(fib_rule_hdr), [&](const nlattr* attribute) {
                if (mnl_attr_get_type(attribute) == FRA_TABLE) ruleTable = mnl_attr_get_u32(attribute);
                if (mnl_attr_get_type(attribute) == FRA_PRIORITY) priority = mnl_attr_get_u32(attribute);
            });
            if (ruleTable != table) return;
            // The multiset keeps a rule that was added twice as two entries, so a test can notice
            // the repeat.
            state.rules.insert(std::string(family == AF_INET ? "v4" : "v6") + " table=" + std::to_string(ruleTable) +
                               " priority=" + std::to_string(priority));
        });

        auto* addressMessage = socket.header(RTM_GETADDR, 0);
        auto* addressHeader = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(addressMessage, sizeof(ifaddrmsg)));
        addressHeader->ifa_family = static_cast<unsigned char>(family);
        socket.dump(addressMessage, [&](const nlmsghdr* answer) {
            if (answer->nlmsg_type != RTM_NEWADDR) return;
            const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(answer));
            // The request names no interface, so answers for other interfaces are dropped here.
            if (static_cast<int>(address->ifa_index) != interfaceIndex) return;
            RtnetlinkSocket::forEachAttribute(answer, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
                // IFA_ADDRESS is read because IPv6 entries often come without IFA_LOCAL. On a
                // point-to-point link with a peer it holds the peer's address.
                if (mnl_attr_get_type(attribute) == IFA_ADDRESS) {
                    state.addresses.insert(text(family, mnl_attr_get_payload(attribute), address->ifa_prefixlen));
                }
            });
        });
    }
    // Links belong to no address family, so one dump after the loop is enough. If no link has the
    // index, `up` stays false and `mtu` stays 0.
    auto* linkMessage = socket.header(RTM_GETLINK, 0);
    auto* linkHeader = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(linkMessage, sizeof(ifinfomsg)));
    linkHeader->ifi_family = AF_UNSPEC;
    socket.dump(linkMessage, [&](const nlmsghdr* answer) {
        if (answer->nlmsg_type != RTM_NEWLINK) return;
        const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(answer));
        if (link->ifi_index != interfaceIndex) return;
        // IFF_UP says the interface was switched on, not that it has a carrier.
        state.up = (link->ifi_flags & IFF_UP) != 0;
        RtnetlinkSocket::forEachAttribute(answer, sizeof(ifinfomsg), [&](const nlattr* attribute) {
            if (mnl_attr_get_type(attribute) == IFLA_MTU) state.mtu = static_cast<int>(mnl_attr_get_u32(attribute));
        });
    });
    return state;
}

}  // namespace qm::test
