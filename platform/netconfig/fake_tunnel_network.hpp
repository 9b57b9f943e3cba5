#pragma once

// Tunnel devices for tests: each device is a fake packet flow and a fake
// settings applier the test drives; clean-ups are counted.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/netconfig/fake_packet_flow.hpp"
#include "platform/netconfig/fake_settings_applier.hpp"
#include "platform/netconfig/tunnel_network.hpp"

namespace qm {

class FakeTunnelNetwork final : public TunnelNetwork {
public:
    class Device final : public TunnelDevice {
    public:
        std::shared_ptr<PacketFlow> packetFlow() const override { return flow; }
        std::shared_ptr<NetworkSettingsApplier> settingsApplier() const override { return applier; }
        void close() override { closed = true; }

        std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>();
        std::shared_ptr<FakeSettingsApplier> applier = std::make_shared<FakeSettingsApplier>();
        std::atomic<bool> closed{false};
    };

    std::shared_ptr<TunnelDevice> openDevice() override;
    void removeLeftovers() override { ++leftoverRemovals; }

    // Every device opened so far, oldest first.
    std::vector<std::shared_ptr<Device>> devices() const;

    std::atomic<int> leftoverRemovals{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> devices_;
};

}  // namespace qm
