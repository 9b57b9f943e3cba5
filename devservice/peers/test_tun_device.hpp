#pragma once

// A TUN device for the fake node's side of a tunnel (in a network namespace,
// as root): IFF_TUN | IFF_NO_PI, non-blocking, with an IPv4 address and
// prefix (the kernel adds the route of that network), the MTU given, up.

#include <string>

#include "platform/netconfig/tun_offloads.hpp"

namespace qm::test {

struct TunDevice {
    int descriptor = -1;  // owned by the caller (FakeNodeOptions::tunDescriptor takes it)
    std::string name;
    // With offloads every packet is behind a virtio header: read and write
    // the device through TunPacketFlow::adopt(executor, descriptorWithOffloads()).
    TunOffloads offloads;

    TunDescriptor descriptorWithOffloads() const { return {descriptor, name, offloads}; }
};

// `namePattern` may hold "%d" for the kernel to number it; `offloads` asks
// for the kernel's offloads (off: the plain device, one packet per read and
// write). Throws std::runtime_error with the reason when the kernel refuses.
TunDevice openTunDevice(const std::string& namePattern, const std::string& address, int prefix, int mtu,
                        TunOffloadMode offloads = TunOffloadMode::off);

}  // namespace qm::test
