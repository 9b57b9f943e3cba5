/*
 * Hands out devices whose applier already completes at once, so settings succeed without the
 * test's help, and keeps each one for the test to drive.
 */
#include "platform/netconfig/fake_tunnel_network.hpp"

namespace qm {

std::shared_ptr<TunnelDevice> FakeTunnelNetwork::openDevice() {
    auto device = std::make_shared<Device>();
    device->applier->completeImmediately();
    std::lock_guard lock(mutex_);
    devices_.push_back(device);
    return device;
}

std::vector<std::shared_ptr<FakeTunnelNetwork::Device>> FakeTunnelNetwork::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

}  // namespace qm
