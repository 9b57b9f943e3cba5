/*
 * Finds out which interfaces carry the default routes and what kind they are. readNetworkPath()
 * takes interface indexes from a netlink route dump, turns each into a name, keeps those that are
 * up and running, and classifies them, through sysfs unless the caller brings a classifier. The
 * resulting NetworkPath reduces to a short signature for comparing networks. Failures on the way
 * throw nothing here: they leave interfaces out or class them as other.
 */
#include "platform/net/network_path.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <set>

namespace qm {

std::string_view interfaceClassName(InterfaceClass value) noexcept {
    switch (value) {
        case InterfaceClass::wifi:
            return "wifi";
        case InterfaceClass::cellular:
            return "cellular";
        case InterfaceClass::ethernet:
            return "ethernet";
        case InterfaceClass::other:
            break;
    }
    return "other";
}

std::string NetworkPath::networkClass() const {
    // The order of this list decides, not the order of the routes: a path over {ethernet, wifi}
    // gives "wifi".
    for (auto wanted : {InterfaceClass::wifi, InterfaceClass::cellular, InterfaceClass::ethernet}) {
        if (std::find(interfaces.begin(), interfaces.end(), wanted) != interfaces.end()) {
            return std::string(interfaceClassName(wanted));
        }
    }
    return "other";
}

std::string NetworkPath::signature() const {
    // A path without interfaces gives "unsatisfied-other"; one over an interface of unknown kind
    // gives "satisfied-other".
    return std::string(satisfied() ? "satisfied" : "unsatisfied") + "-" + networkClass();
}

namespace {

// The value of `key=` in a uevent file, empty when absent.
std::string ueventValue(const std::filesystem::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The strict size test makes line[key.size()] a valid read. For "DEVTYPE=wwan" the key is
        // 7 long, "=" sits at 7 and the value starts at 8.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

}  // namespace

InterfaceClass classifyInterfaceFromSysfs(const std::string& name, const std::filesystem::path& root) {
    // A name from the kernel never holds "/", but keep the lookup inside root.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return InterfaceClass::other;
    }
    const auto dir = root / name;
    std::error_code error;
    // Wi-Fi interfaces commonly report link type 1 too, so the wireless and DEVTYPE tests must
    // come before the Ethernet test. The error argument keeps a failed lookup from throwing; it
    // then counts as absent.
    if (std::filesystem::exists(dir / "wireless", error) || std::filesystem::exists(dir / "phy80211", error)) {
        return InterfaceClass::wifi;
    }
    const auto devtype = ueventValue(dir / "uevent", "DEVTYPE");
    if (devtype == "wlan") return InterfaceClass::wifi;
    if (devtype == "wwan") return InterfaceClass::cellular;
    std::ifstream typeFile(dir / "type");
    int type = 0;
    if (typeFile >> type && type == 1) return InterfaceClass::ethernet;
    return InterfaceClass::other;
}

namespace {

// Closes its descriptor on every return path. Copying is deleted because two owners would close
// the same number twice, perhaps after it was reused.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The output interfaces of the main table's unicast default routes.
std::set<int> defaultRouteInterfaces() {
    // A set, so an interface with both an IPv4 and an IPv6 default route appears once.
    std::set<int> interfaces;
    Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket.get() < 0) return interfaces;
    // Bounds each recv() to two seconds, so a missing reply cannot block the caller forever. On
    // expiry the loop ends with the interfaces found so far.
    timeval timeout{2, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        rtmsg message;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return interfaces;
    }

    alignas(nlmsghdr) std::array<char, 32768> buffer;
    // The kernel spreads a dump over as many datagrams as it needs, so reading goes on until
    // NLMSG_DONE, an error or a failed read.
    for (;;) {
        const auto received = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (received <= 0) return interfaces;
        auto length = static_cast<unsigned int>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return interfaces;
            if (header->nlmsg_type != RTM_NEWROUTE) continue;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
            // A destination prefix of length 0 is a default route. The type test drops blackhole
            // and unreachable routes, which lead nowhere.
            if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
            unsigned int table = route->rtm_table;
            // Held back until all attributes are read, because the table may only be known after
            // the interface. rtm_table has 8 bits, so a table such as 1000 is given in full only
            // by RTA_TABLE.
            std::set<int> outputs;
            int attributesLength = static_cast<int>(RTM_PAYLOAD(header));
            for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributesLength);
                 attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type == RTA_TABLE && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                    std::uint32_t value;
                    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
                    table = value;
                } else if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
                    int value;
                    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
                    outputs.insert(value);
                } else if (attribute->rta_type == RTA_MULTIPATH) {
                    auto remaining = static_cast<int>(RTA_PAYLOAD(attribute));
                    const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
                    // Each hop must cover its own header and fit in what remains; a length of 0
                    // would otherwise loop forever. Two hops of 16 bytes take remaining from 32 to
                    // 16 to 0. It is signed, so alignment padding past the end also stops the
                    // loop.
                    while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                           hop->rtnh_len <= remaining) {
                        outputs.insert(hop->rtnh_ifindex);
                        remaining -= RTNH_ALIGN(hop->rtnh_len);
                        hop = RTNH_NEXT(hop);
                    }
                }
            }
            if (table == RT_TABLE_MAIN) interfaces.insert(outputs.begin(), outputs.end());
        }
    }
}

}  // namespace

NetworkPath readNetworkPath(const InterfaceClassifier& classify) {
    NetworkPath path;
    // Never connected or sent on; it only gives the flags ioctl a socket to work with.
    Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (int index : defaultRouteInterfaces()) {
        char name[IF_NAMESIZE] = {};
        // The interface may have gone since the dump; it is then skipped.
        if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) continue;
        ifreq request{};
        std::memcpy(request.ifr_name, name, std::min<std::size_t>(std::strlen(name), IF_NAMESIZE - 1));
        if (probe.get() < 0 || ::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) continue;
        // Up and with a carrier.
        if ((request.ifr_flags & IFF_UP) == 0 || (request.ifr_flags & IFF_RUNNING) == 0) continue;
        path.status = NetworkPath::Status::satisfied;
        // One usable interface satisfies the path. Classes may repeat: two Ethernet interfaces
        // give two entries, so such a path differs under == from one with a single entry while
        // their signatures match.
        path.interfaces.push_back(classify ? classify(name) : classifyInterfaceFromSysfs(name));
    }
    return path;
}

}  // namespace qm
