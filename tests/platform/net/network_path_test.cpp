/*
 * Checks how a network path is named, how interfaces are classified, how a monitor reports changes
 * and what is read from the kernel's routes. The first two tests need only a table and a temporary
 * folder, and the monitor test replaces the read with a scripted path. The last one changes
 * loopback and its routes through ioctl and netlink inside a namespace of its own and takes a
 * signature after each step, so the order of the steps is what it tests.
 */
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/net/network_path.hpp"
#include "platform/net/network_path_monitor.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Class = InterfaceClass;

TEST(NetworkPath, ClassAndSignatureFollowTheFirstKnownInterfaceKind) {
    struct Case {
        NetworkPath::Status status;
        std::vector<Class> interfaces;
        const char* signature;
    };
    // The kind outranks the place in the list: Wi-Fi wins although ethernet comes first, and
    // cellular wins over both of its neighbours. Without an interface the class falls back to
    // other.
    const Case cases[] = {
        {NetworkPath::Status::satisfied, {Class::ethernet, Class::wifi}, "satisfied-wifi"},
        {NetworkPath::Status::satisfied, {Class::other, Class::cellular, Class::ethernet}, "satisfied-cellular"},
        {NetworkPath::Status::satisfied, {Class::ethernet}, "satisfied-ethernet"},
        {NetworkPath::Status::satisfied, {Class::other}, "satisfied-other"},
        {NetworkPath::Status::unsatisfied, {}, "unsatisfied-other"},
    };
    for (const auto& c : cases) {
        NetworkPath path{c.status, c.interfaces};
        EXPECT_EQ(path.signature(), c.signature);
    }
}

TEST(NetworkPath, SysfsClassifierReadsTheInterfaceFolder) {
    test::TempDir root;
    // Lays out one interface as sysfs does. The `wireless` folder is the only sign of Wi-Fi for
    // wlp2s0, whose uevent has no DEVTYPE; wlan1 is the reverse case, with the DEVTYPE and no
    // folder.
    auto make = [&](const std::string& name, const std::string& type, const std::string& uevent, bool wireless) {
        const auto dir = root.path() / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "type") << type << "\n";
        std::ofstream(dir / "uevent") << uevent;
        if (wireless) std::filesystem::create_directories(dir / "wireless");
    };
    make("wlp2s0", "1", "INTERFACE=wlp2s0\nIFINDEX=3\n", true);
    make("wlan1", "1", "DEVTYPE=wlan\nINTERFACE=wlan1\n", false);
    make("wwan0", "1", "DEVTYPE=wwan\n", false);
    make("enp0s31f6", "1", "INTERFACE=enp0s31f6\n", false);
    // Here the type differs from that of the other interfaces and the result is other, whereas br0
    // below still counts as ethernet despite its DEVTYPE.
    make("tun0", "65534", "DEVTYPE=tun\n", false);
    make("br0", "1", "DEVTYPE=bridge\n", false);
    struct Case {
        const char* name;
        Class expected;
    };
    // The last three names belong to no interface: one has no folder, `..` leads out of the root
    // and the empty name is the root itself. They yield other instead of an error.
    const Case cases[] = {{"wlp2s0", Class::wifi},      {"wlan1", Class::wifi}, {"wwan0", Class::cellular},
                          {"enp0s31f6", Class::ethernet}, {"tun0", Class::other}, {"br0", Class::ethernet},
                          {"missing", Class::other},      {"..", Class::other},   {"", Class::other}};
    for (const auto& c : cases) EXPECT_EQ(classifyInterfaceFromSysfs(c.name, root.path()), c.expected) << c.name;
}

TEST(NetworkPathMonitor, DeliversThePathAtStartAndAfterEveryChangeUntilCancelled) {
    Runtime runtime{2};
    SerialQueue queue{runtime, "path"};
    std::mutex mutex;
    NetworkPath scripted{NetworkPath::Status::satisfied, {Class::wifi}};
    std::vector<std::string> seen;
    NetworkPathMonitor::Options options;
    // Runs on the monitor's queue while the test's thread changes `scripted`, hence the lock.
    options.read = [&] {
        EXPECT_TRUE(queue.isCurrent());
        std::lock_guard lock(mutex);
        return scripted;
    };
    // With a silent socket the kernel cannot cause a read, so the deliveries counted below come
    // only from start() and refresh().
    options.routeSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // never written
    auto monitor = NetworkPathMonitor::make(queue, options);
    monitor->start([&](const NetworkPath& path) {
        std::lock_guard lock(mutex);
        seen.push_back(path.signature());
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };
    // The first delivery has to be in before `scripted` changes, or the first read could already
    // see the new path.
    ASSERT_TRUE(test::waitUntil([&] { return count() == 1; }));
    {
        std::lock_guard lock(mutex);
        scripted = NetworkPath{};
    }
    monitor->refresh();
    ASSERT_TRUE(test::waitUntil([&] { return count() == 2; }));
    monitor->cancel();
    monitor->refresh();
    // Gives a delivery that slipped past the cancellation time to arrive before the list is
    // compared.
    test::drainQueue(queue, 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"satisfied-wifi", "unsatisfied-other"}));
}

// Adds or removes a default route over `interfaceIndex` in `table`.
bool changeDefaultRoute(bool add, int interfaceIndex, unsigned char table) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    // The whole message starts out as zeros. That leaves the destination length at 0 and, with no
    // destination attribute added, makes this a default route.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    // NLM_F_ACK makes the kernel answer on success too, which the recv below relies on. NLM_F_EXCL
    // makes adding a route that exists already an error.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    request.route.rtm_family = AF_INET;
    request.route.rtm_table = table;
    request.route.rtm_protocol = RTPROT_STATIC;
    // The route has no gateway: its destinations count as reachable directly over the interface.
    request.route.rtm_scope = RT_SCOPE_LINK;
    request.route.rtm_type = RTN_UNICAST;
    // The attribute goes right behind the route, at the aligned end of the length set so far. That
    // length is 16 + 12 = 28 bytes; the attribute takes 4 + 4 = 8, so the final length is 36.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_OIF;
    attribute->rta_len = RTA_LENGTH(sizeof(int));
    std::memcpy(RTA_DATA(attribute), &interfaceIndex, sizeof(int));
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    bool ok = ::send(fd, &request, request.header.nlmsg_len, 0) >= 0;
    char answer[512];
    const auto length = ::recv(fd, answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // The acknowledgement has the type NLMSG_ERROR as well; an error of 0 in it means success.
    ok = ok && length > 0 && header->nlmsg_type == NLMSG_ERROR &&
         static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == 0;
    ::close(fd);
    return ok;
}

void setLoopbackUp(bool up) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ::ioctl(control, SIOCGIFFLAGS, &request);
    // Only IFF_UP changes; the flags read just before are written back as they were.
    request.ifr_flags = up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP);
    ::ioctl(control, SIOCSIFFLAGS, &request);
    ::close(control);
}

// The kernel's routes in a network namespace of our own (needs the right to
// make one; skipped elsewhere): only the main table's default route over an
// interface that is up counts.
TEST(NetworkPath, ReadsTheMainTableDefaultRoutes) {
    bool isolated = false;
    std::vector<std::string> signatures;
    bool routesChanged = true;
    // The namespace applies to the calling thread alone, so the work is done in a thread that ends
    // afterwards. It only gathers results; the join makes them visible to the checks below without
    // a lock.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;  // this thread only
        isolated = true;
        // Loopback is passed off as Wi-Fi, so a path over it differs from having none, which also
        // ends in "other".
        const auto classify = [](const std::string& name) { return name == "lo" ? Class::wifi : Class::other; };
        signatures.push_back(readNetworkPath(classify).signature());
        setLoopbackUp(true);
        const int lo = static_cast<int>(::if_nametoindex("lo"));
        // The tunnel's own table does not make a path.
        routesChanged = routesChanged && changeDefaultRoute(true, lo, 100);
        signatures.push_back(readNetworkPath(classify).signature());
        routesChanged = routesChanged && changeDefaultRoute(true, lo, RT_TABLE_MAIN);
        signatures.push_back(readNetworkPath(classify).signature());
        signatures.push_back(readNetworkPath({}).signature());  // sysfs: loopback is other
        // The route is not removed by hand: an interface that goes down no longer makes a path.
        setLoopbackUp(false);
        signatures.push_back(readNetworkPath(classify).signature());
    }).join();
    if (!isolated) GTEST_SKIP() << "no right to make a network namespace";
    ASSERT_TRUE(routesChanged);
    // In order: nothing set up, a route in table 100 only, one in the main table, the same with
    // the sysfs classifier, and the interface down.
    EXPECT_EQ(signatures, (std::vector<std::string>{"unsatisfied-other", "unsatisfied-other", "satisfied-wifi",
                                                    "satisfied-other", "unsatisfied-other"}));
}

}  // namespace
}  // namespace qm
