#pragma once

// Tunnel devices on Linux: a TUN device per session, its settings through
// rtnetlink policy routing and the given link resolver. Settings are applied
// on a queue of their own, off the caller's thread.

#include <atomic>
#include <memory>

#include "platform/log/logger.hpp"
#include "platform/netconfig/link_dns.hpp"
#include "platform/netconfig/netlink_settings_applier.hpp"
#include "platform/netconfig/tun_offloads.hpp"
#include "platform/netconfig/tunnel_network.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

class Runtime;

class LinuxTunnelNetwork final : public TunnelNetwork {
public:
    LinuxTunnelNetwork(Runtime& runtime, std::shared_ptr<LinkDns> dns, PolicyTable table = {},
                       std::string namePattern = "qmtun%d");

    // The kernel offloads devices are opened with (all that the kernel
    // accepts unless set); the first device's are logged.
    void setOffloads(TunOffloadMode mode, Logger logger);

    std::shared_ptr<TunnelDevice> openDevice() override;
    void removeLeftovers() override;

private:
    Runtime& runtime_;
    std::shared_ptr<LinkDns> dns_;
    PolicyTable table_;
    std::string namePattern_;
    TunOffloadMode offloads_ = TunOffloadMode::all;
    Logger logger_;
    std::atomic<bool> logged_{false};
};

}  // namespace qm
