#pragma once

// The tunnel daemon as a program: its services, the daemon with the packet
// tunnel provider and the Linux network layer, the stop on SIGTERM/SIGINT
// and, where asked, sleep and wake from the login manager. `ferrowin` runs
// it with the machine's resolver; end-to-end tests run it inside a network
// namespace with a recording link DNS, so the machine's resolver never hears
// of the namespace's devices.

#include <memory>

#include "platform/netconfig/link_dns.hpp"

namespace qm {

struct FerrowinProgram {
    std::shared_ptr<LinkDns> linkDns;
    // Follow sleep and wake through systemd-logind on the system bus.
    bool followSleep = true;

    // Runs until a stop signal; the process's exit code.
    int run();
};

}  // namespace qm
