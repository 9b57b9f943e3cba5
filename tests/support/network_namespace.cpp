/*
 * Moves the calling thread into a fresh network namespace and sets up the loopback device there
 * over rtnetlink. Entering comes first, since adding an address acts on whatever namespace the
 * thread is in at that moment. Entering reports failure as text, so a test can skip; adding an
 * address throws.
 */
#include "tests/support/network_namespace.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "platform/core/error.hpp"
#include "platform/netconfig/routing_plan.hpp"
#include "platform/netconfig/rtnetlink_socket.hpp"

namespace qm::test {

std::string enterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    try {
        RtnetlinkSocket socket;
        auto* message = socket.header(RTM_NEWLINK, 0);
        auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
        info->ifi_index = static_cast<int>(if_nametoindex("lo"));
        info->ifi_flags = IFF_UP;
        // The mask of flags to change: only IFF_UP is touched, the others keep their values.
        info->ifi_change = IFF_UP;
        if (const int code = socket.request(message)) return std::string("loopback up: ") + std::strerror(code);
    } catch (const Error& error) {
        // The thread stays in the new namespace even when raising the loopback failed.
        return error.text();
    }
    return {};
}

void addLoopbackAddress(const std::string& address, int prefix) {
    const auto parsed = parseAddress(address);
    if (!parsed) throw Error("test", EINVAL, "not an address: " + address);
    RtnetlinkSocket socket;
    // With both flags, adding an address that is already there succeeds instead of failing with
    // EEXIST.
    auto* message = socket.header(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    info->ifa_family = parsed->family == RoutingPlan::Family::ipv4 ? AF_INET : AF_INET6;
    info->ifa_prefixlen = static_cast<unsigned char>(prefix);
    info->ifa_index = if_nametoindex("lo");
    // Without duplicate address detection the address can be bound at once.
    if (parsed->family == RoutingPlan::Family::ipv6) info->ifa_flags = IFA_F_NODAD;
    mnl_attr_put(message, IFA_LOCAL, parsed->size(), parsed->bytes.data());
    mnl_attr_put(message, IFA_ADDRESS, parsed->size(), parsed->bytes.data());
    if (const int code = socket.request(message)) throw Error("test", code, "address add failed");
}

}  // namespace qm::test
