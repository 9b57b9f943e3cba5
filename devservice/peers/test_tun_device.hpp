#pragma once

// A TUN device for the fake node's side of a tunnel (in a network namespace,
// as root): IFF_TUN | IFF_NO_PI, non-blocking, with an IPv4 address and
// prefix (the kernel adds the route of that network), the MTU given, up.

#include <string>

namespace qm::test {

struct TunDevice {
    int descriptor = -1;  // owned by the caller (FakeNodeOptions::tunDescriptor takes it)
    std::string name;
};

// `namePattern` may hold "%d" for the kernel to number it. Throws
// std::runtime_error with the reason when the kernel refuses.
TunDevice openTunDevice(const std::string& namePattern, const std::string& address, int prefix, int mtu);

}  // namespace qm::test
