#pragma once

// Reads back what the kernel holds (over rtnetlink, as the applier writes
// it), so tests check the machine's state rather than the applier's word.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm::test {

struct KernelState {
    // "203.0.113.0/24 dev" for a route via a device, "10.0.0.0/8 throw".
    std::set<std::string> tableRoutes;
    // "v4 table=7119 priority=7119"
    std::multiset<std::string> rules;
    // "10.77.0.2/32"
    std::set<std::string> addresses;
    int mtu = 0;
    bool up = false;
};

KernelState readKernelState(std::uint32_t table, int interfaceIndex);

}  // namespace qm::test
