/*
 * Opens a TUN device and joins it to an applier that runs on a queue named after the interface.
 * Packets go straight through the flow, while settings pass through QueuedApplier to the netlink
 * applier.
 */
#include "platform/netconfig/linux_tunnel_network.hpp"

#include "platform/netconfig/tun_packet_flow.hpp"
#include "platform/runtime/runtime.hpp"

namespace qm {

namespace {

// Applies on the device's own queue, so the caller's thread never blocks
// on the kernel or the resolver.
class QueuedApplier final : public NetworkSettingsApplier {
public:
    QueuedApplier(SerialQueue queue, std::shared_ptr<NetlinkSettingsApplier> applier,
                  std::shared_ptr<TunPacketFlow> flow)
        : queue_(std::move(queue)), applier_(std::move(applier)), flow_(std::move(flow)) {}

    // The MTU reaches the flow on the caller's thread, before the apply is queued. A missing, zero
    // or negative MTU leaves the flow's earlier value; cast to size_t, -1 would become a huge one.
    void apply(std::optional<TunnelNetworkSettings> settings, Completion completion) override {
        // Large packets read from the device are cut to the tunnel's MTU.
        if (settings && settings->mtu && *settings->mtu > 0) flow_->setMtu(static_cast<std::size_t>(*settings->mtu));
        // The task holds the applier itself, not `this`, so it can still run after this object is
        // gone. It is mutable so that the captures can be moved out.
        queue_.post([applier = applier_, settings = std::move(settings), completion = std::move(completion)]() mutable {
            applier->apply(std::move(settings), std::move(completion));
        });
    }

private:
    SerialQueue queue_;
    std::shared_ptr<NetlinkSettingsApplier> applier_;
    std::shared_ptr<TunPacketFlow> flow_;
};

class LinuxTunnelDevice final : public TunnelDevice {
public:
    LinuxTunnelDevice(std::shared_ptr<TunPacketFlow> flow, std::shared_ptr<NetworkSettingsApplier> applier)
        : flow_(std::move(flow)), applier_(std::move(applier)) {}
    // Runs even after an explicit close(), so the flow's close() can be called twice.
    ~LinuxTunnelDevice() override { flow_->close(); }

    std::shared_ptr<PacketFlow> packetFlow() const override { return flow_; }
    std::shared_ptr<NetworkSettingsApplier> settingsApplier() const override { return applier_; }
    void close() override { flow_->close(); }

private:
    std::shared_ptr<TunPacketFlow> flow_;
    std::shared_ptr<NetworkSettingsApplier> applier_;
};

}  // namespace

LinuxTunnelNetwork::LinuxTunnelNetwork(Runtime& runtime, std::shared_ptr<LinkDns> dns, PolicyTable table,
                                       std::string namePattern)
    : runtime_(runtime), dns_(std::move(dns)), table_(table), namePattern_(std::move(namePattern)) {}

// Reaches only devices opened later, since openDevice() reads both members as it runs.
void LinuxTunnelNetwork::setOffloads(TunOffloadMode mode, Logger logger) {
    offloads_ = mode;
    logger_ = std::move(logger);
}

std::shared_ptr<TunnelDevice> LinuxTunnelNetwork::openDevice() {
    auto flow = TunPacketFlow::open(runtime_.executor(), namePattern_, offloads_);
    // exchange() returns the old value, so one caller alone sees false, even when two open at
    // once.
    if (!logged_.exchange(true)) logger_.notice("Tunnel device offloads: " + flow->offloads().text());
    auto applier = std::make_shared<NetlinkSettingsApplier>(flow->interfaceIndex(), dns_, table_);
    return std::make_shared<LinuxTunnelDevice>(
        flow, std::make_shared<QueuedApplier>(SerialQueue(runtime_, "ferrowin.network." + flow->name()), applier,
                                              flow));
}

void LinuxTunnelNetwork::removeLeftovers() { NetlinkSettingsApplier::removeLeftovers(table_); }

}  // namespace qm
