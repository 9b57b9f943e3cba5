/*
 * Sets up isolated network and mount namespaces and shapes the network inside them through
 * rtnetlink requests. The two functions that enter a namespace report failure as text, while those
 * that change links, addresses and routes throw an Error. Each rtnetlink function opens its own
 * socket, fills one message and sends it, and a nonzero result is the errno. A socket belongs to
 * the namespace it was opened in, so the namespace must be entered first. For a default route, the
 * link and its address come before the route.
 */
#include "devservice/peers/network_namespace.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/veth.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/error.hpp"
#include "platform/netconfig/routing_plan.hpp"
#include "platform/netconfig/rtnetlink_socket.hpp"

namespace qm::test {

std::string enterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    try {
        // Opened after unshare(), since a socket opened earlier would still act on the old
        // namespace. A new namespace starts with its loopback down.
        RtnetlinkSocket socket;
        auto* message = socket.header(RTM_NEWLINK, 0);
        auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
        info->ifi_index = static_cast<int>(if_nametoindex("lo"));
        info->ifi_flags = IFF_UP;
        // The change mask limits the request to IFF_UP, leaving the link's other flags alone.
        info->ifi_change = IFF_UP;
        if (const int code = socket.request(message)) return std::string("loopback up: ") + std::strerror(code);
    } catch (const Error& error) {
        return error.text();
    }
    return {};
}

std::string useHostsFile(const std::string& lines, const std::string& folder) {
    const std::string file = folder + "/hosts";
    {
        std::ifstream machine("/etc/hosts");
        const std::string current((std::istreambuf_iterator<char>(machine)), std::istreambuf_iterator<char>());
        std::ofstream out(file);
        // The added newline keeps the first new line separate when the machine's file does not end
        // with one.
        out << current << "\n" << lines;
        if (!out) return "cannot write " + file;
    }
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Nothing mounted here may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    // A bind mount needs an existing target, so this fails where /etc/hosts is absent. The process
    // then stays in its new mount namespace all the same.
    if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind-mounting /etc/hosts: ") + std::strerror(errno);
    }
    return {};
}

void addLoopbackAddress(const std::string& address, int prefix) { addAddress("lo", address, prefix); }

namespace {

unsigned interfaceIndex(const std::string& name) {
    const auto index = if_nametoindex(name.c_str());
    // if_nametoindex() returns 0 for an unknown name, which becomes ENODEV here instead of going
    // into a request as an index.
    if (index == 0) throw Error("test", ENODEV, "no interface " + name);
    return index;
}

void setLinkUp(RtnetlinkSocket& socket, const std::string& name) {
    auto* message = socket.header(RTM_NEWLINK, 0);
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg)));
    info->ifi_index = static_cast<int>(interfaceIndex(name));
    info->ifi_flags = IFF_UP;
    info->ifi_change = IFF_UP;
    if (const int code = socket.request(message)) throw Error("test", code, "link up failed: " + name);
}

// Rejects IPv6 as well as malformed text, because the route message is fixed to AF_INET.
RoutingPlan::Prefix ipv4Address(const std::string& text) {
    const auto parsed = parseAddress(text);
    if (!parsed || parsed->family != RoutingPlan::Family::ipv4) throw Error("test", EINVAL, "not IPv4: " + text);
    return *parsed;
}

// The main table's IPv4 default route, for a request of `type`.
nlmsghdr* defaultRouteMessage(RtnetlinkSocket& socket, std::uint16_t type, std::uint16_t flags) {
    auto* message = socket.header(type, flags);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    route->rtm_family = AF_INET;
    // A destination length of 0 matches every address, which is what makes this the default route.
    route->rtm_dst_len = 0;
    route->rtm_table = RT_TABLE_MAIN;
    // On removal the kernel compares this too, so only a route marked static, as
    // replaceDefaultRoute() makes it, is matched.
    route->rtm_protocol = RTPROT_STATIC;
    // For a deletion, RT_SCOPE_NOWHERE matches a route of any scope; a new route through a gateway
    // needs universe scope.
    route->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE;
    route->rtm_type = RTN_UNICAST;
    return message;
}

}  // namespace

void addVethPair(const std::string& name, const std::string& peer) {
    RtnetlinkSocket socket;
    // NLM_F_EXCL makes an existing name an error instead of changing that link.
    auto* message = socket.header(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    // The header is left zeroed: with index 0 the kernel picks the index.
    mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg));
    mnl_attr_put_strz(message, IFLA_IFNAME, name.c_str());
    auto* linkInfo = mnl_attr_nest_start(message, IFLA_LINKINFO);
    mnl_attr_put_strz(message, IFLA_INFO_KIND, "veth");
    auto* data = mnl_attr_nest_start(message, IFLA_INFO_DATA);
    // The peer is described by a link header of its own and its attributes.
    auto* peerInfo = mnl_attr_nest_start(message, VETH_INFO_PEER);
    mnl_nlmsg_put_extra_header(message, sizeof(ifinfomsg));
    mnl_attr_put_strz(message, IFLA_IFNAME, peer.c_str());
    // The nests are closed innermost first, because each end call sets its length from the current
    // end of the message.
    mnl_attr_nest_end(message, peerInfo);
    mnl_attr_nest_end(message, data);
    mnl_attr_nest_end(message, linkInfo);
    if (const int code = socket.request(message)) throw Error("test", code, "veth pair failed: " + name);
    // Both ends are raised, since a veth has a carrier only while its peer is up too.
    setLinkUp(socket, name);
    setLinkUp(socket, peer);
}

// The kernel refuses a gateway it cannot reach directly, so the interface must be up and hold an
// address whose prefix covers it. Works with or without a default route already there.
void replaceDefaultRoute(const std::string& interface, const std::string& gateway) {
    const auto via = ipv4Address(gateway);
    const std::uint32_t index = interfaceIndex(interface);
    RtnetlinkSocket socket;
    auto* message = defaultRouteMessage(socket, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    mnl_attr_put(message, RTA_GATEWAY, via.size(), via.bytes.data());
    mnl_attr_put_u32(message, RTA_OIF, index);
    if (const int code = socket.request(message)) throw Error("test", code, "default route failed: " + interface);
}

// Throws when there is no matching route to remove.
void removeDefaultRoute() {
    RtnetlinkSocket socket;
    auto* message = defaultRouteMessage(socket, RTM_DELROUTE, 0);
    if (const int code = socket.request(message)) throw Error("test", code, "default route removal failed");
}

bool interfaceRunning(const std::string& interface) {
    // The socket carries no traffic; the ioctl only needs a descriptor in the current namespace.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq request{};
    // Copies at most 15 characters, so the zeroed request keeps its terminating null.
    interface.copy(request.ifr_name, IF_NAMESIZE - 1);
    const bool known = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    ::close(probe);
    // An unknown interface or a failed query gives false, so a caller can simply poll.
    return known && (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

void addAddress(const std::string& interface, const std::string& address, int prefix) {
    const auto parsed = parseAddress(address);
    if (!parsed) throw Error("test", EINVAL, "not an address: " + address);
    RtnetlinkSocket socket;
    // With these flags, adding an address that is already there succeeds.
    auto* message = socket.header(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
    info->ifa_family = parsed->family == RoutingPlan::Family::ipv4 ? AF_INET : AF_INET6;
    info->ifa_prefixlen = static_cast<unsigned char>(prefix);
    info->ifa_index = interfaceIndex(interface);
    // Skips duplicate address detection, so an IPv6 address is usable at once rather than
    // tentative for a while.
    if (parsed->family == RoutingPlan::Family::ipv6) info->ifa_flags = IFA_F_NODAD;
    // Local and interface address are the same here, as on a link that is not point-to-point.
    mnl_attr_put(message, IFA_LOCAL, parsed->size(), parsed->bytes.data());
    mnl_attr_put(message, IFA_ADDRESS, parsed->size(), parsed->bytes.data());
    if (const int code = socket.request(message)) throw Error("test", code, "address add failed");
}

}  // namespace qm::test
