#pragma once

// The device's network path as the tunnel sees it: whether a default route
// leads out over an interface that is up with a carrier, and what kind of
// interfaces carry it. Two paths count as the same network exactly when their
// signatures are equal: a change of satisfaction or of interface class is a
// change, a new address on the same kind of interface is not.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm {

enum class InterfaceClass { wifi, cellular, ethernet, other };

// "wifi", "cellular", "ethernet", "other".
std::string_view interfaceClassName(InterfaceClass value) noexcept;

struct NetworkPath {
    enum class Status { satisfied, unsatisfied };

    Status status = Status::unsatisfied;
    // The classes of the interfaces that carry a default route (empty when
    // unsatisfied).
    std::vector<InterfaceClass> interfaces;

    bool satisfied() const noexcept { return status == Status::satisfied; }
    // The first class the path uses of Wi-Fi, cellular and Ethernet, else
    // "other".
    std::string networkClass() const;
    // The status' name ("satisfied", "unsatisfied"), "-" and the class.
    std::string signature() const;
    bool operator==(const NetworkPath&) const = default;
};

// Tells what kind of interface the named one is.
using InterfaceClassifier = std::function<InterfaceClass(const std::string& name)>;

// Reads /sys/class/net (or `root`, a folder laid out like it) for `name`: a
// "wireless" or "phy80211" entry or DEVTYPE=wlan is Wi-Fi; DEVTYPE=wwan is
// cellular; link type 1 (ARPHRD_ETHER) is Ethernet; anything else, or an
// interface that cannot be read, is other.
InterfaceClass classifyInterfaceFromSysfs(const std::string& name,
                                          const std::filesystem::path& root = "/sys/class/net");

// The path now, in the calling thread's network namespace: the main routing
// table's default routes (both families, multipath next hops included), kept
// when their interface is up and running, classified with `classify`. Routes
// of other tables (the tunnel's own) do not count. Blocking but quick (one
// netlink dump); an unsatisfied path when netlink cannot be read.
NetworkPath readNetworkPath(const InterfaceClassifier& classify);

}  // namespace qm
