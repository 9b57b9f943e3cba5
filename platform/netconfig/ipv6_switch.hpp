#pragma once

// Whether this machine runs without IPv6, as far as the tunnel is concerned:
// the kernel has no IPv6 at all, or IPv6 is switched off on the tunnel's
// device and on every other device that could carry traffic (loopback never
// leaves the machine and does not count). Then the IPv6 half of the tunnel's
// settings protects nothing and would only be refused by the kernel. A
// device without IPv6 while another device has it is not such a machine:
// IPv6 traffic would leave outside the tunnel.

#include <filesystem>
#include <string>

namespace qm {

// `confRoot` is laid out like /proc/sys/net/ipv6/conf: one folder per
// device (plus "all" and "default"), each with a "disable_ipv6" file.
bool ipv6SwitchedOff(const std::filesystem::path& confRoot, const std::string& tunnelDevice);

inline const std::filesystem::path kernelIpv6Conf = "/proc/sys/net/ipv6/conf";

}  // namespace qm
