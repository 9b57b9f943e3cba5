#pragma once

// The host side of one tunnel session for provider tests: the configuration
// the session was started with, the owner's uid, and a record of what the
// provider told its host; its network settings go to a fake applier the
// test completes (releases complete at once), its packet flow is a fake. Safe from any thread.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/netconfig/fake_packet_flow.hpp"
#include "platform/netconfig/fake_settings_applier.hpp"
#include "tunnel/daemon/tunnel_provider.hpp"

namespace qm::test {

class FakeProviderHost final : public ProviderHost {
public:
    // Releases of the settings complete at once; applies wait for the test.
    FakeProviderHost(TunnelProviderProtocol configuration, uid_t owner) : configuration_(std::move(configuration)), owner_(owner) {
        applier->completeReleasesImmediately();
    }

    const TunnelProviderProtocol& protocolConfiguration() const override { return configuration_; }
    uid_t sessionOwner() const override { return owner_; }
    void setReasserting(bool reasserting) override {
        std::lock_guard guard(lock_);
        reasserting_.push_back(reasserting);
    }
    void cancelTunnelWithError(std::optional<Error> error) override {
        std::lock_guard guard(lock_);
        cancels_.push_back(std::move(error));
    }

    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                  NetworkSettingsApplier::Completion completion) override {
        applier->apply(std::move(settings), std::move(completion));
    }
    std::shared_ptr<PacketFlow> packetFlow() const override { return flow; }

    const std::shared_ptr<FakeSettingsApplier> applier = std::make_shared<FakeSettingsApplier>();
    const std::shared_ptr<FakePacketFlow> flow = std::make_shared<FakePacketFlow>();

    // Every value set, in order.
    std::vector<bool> reasserting() const {
        std::lock_guard guard(lock_);
        return reasserting_;
    }
    std::vector<std::optional<Error>> cancels() const {
        std::lock_guard guard(lock_);
        return cancels_;
    }

private:
    TunnelProviderProtocol configuration_;
    uid_t owner_;
    mutable std::mutex lock_;
    std::vector<bool> reasserting_;
    std::vector<std::optional<Error>> cancels_;
};

}  // namespace qm::test
