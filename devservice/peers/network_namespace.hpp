#pragma once

// Tests that change routes, rules and devices, and the development service's
// nodes, run in a network namespace of their own, so nothing they do reaches
// the machine. Needs root (CI runs as root); where the kernel refuses, a test
// is skipped with the reason.

#include <string>

namespace qm::test {

// Moves the calling thread (and the threads it starts later) into a new
// network namespace with its loopback up. Returns an empty text on success,
// else why it could not. Call before any runtime thread starts.
std::string enterNetworkNamespace();

// Gives the process a mount namespace of its own in which /etc/hosts reads
// as the machine's with `lines` added (so a test's host names resolve to the
// namespace's addresses without a DNS server). Returns an empty text on
// success, else why it could not. The kernel allows it only while the
// process has a single thread: call it before any runtime or peer starts
// one. `folder` holds the file.
std::string useHostsFile(const std::string& lines, const std::string& folder);

// Adds `address` with `prefix` to the loopback device of the namespace
// (a documentation address for a fake node). Throws an Error.
void addLoopbackAddress(const std::string& address, int prefix);

// The device's own network, made inside the namespace so the tunnel's path
// monitor sees real link, address and route changes. Each throws an Error
// with the kernel's errno when refused.

// A pair of connected Ethernet-like devices (veth), `name` and `peer`, both up.
void addVethPair(const std::string& name, const std::string& peer);
// Adds `address`/`prefix` to the named interface.
void addAddress(const std::string& interface, const std::string& address, int prefix);
// Points the main table's IPv4 default route at `gateway` over `interface`,
// replacing the one there in a single change.
void replaceDefaultRoute(const std::string& interface, const std::string& gateway);
// Removes the main table's IPv4 default route.
void removeDefaultRoute();
// Whether the named interface is up with a carrier (a new veth gets its
// carrier a moment after it goes up).
bool interfaceRunning(const std::string& interface);

}  // namespace qm::test

// Skips the current test unless it runs in a fresh network namespace.
#define QM_REQUIRE_NETWORK_NAMESPACE()                                                        \
    do {                                                                                      \
        const auto qmWhyNot = ::qm::test::enterNetworkNamespace();                            \
        if (!qmWhyNot.empty()) GTEST_SKIP() << "needs a network namespace: " << qmWhyNot;     \
    } while (false)
