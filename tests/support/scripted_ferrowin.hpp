#pragma once

// The real tunnel daemon (socket, trust checks, host) with scripted
// providers, under a folder of the test's: state in <root>/state, socket at
// <root>/run/ferrowin.sock. For tests of the daemon and of the app's tunnel
// control.

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/log/logger.hpp"
#include "platform/netconfig/fake_tunnel_network.hpp"
#include "tests/support/scripted_tunnel_provider.hpp"
#include "tunnel/daemon/ferrowin_daemon.hpp"

namespace qm {
class Runtime;
}

namespace qm::test {

// Counts the clean-ups the daemon asks for.
class CountingLeftovers final : public TunnelLeftovers {
public:
    void removeAll() override { ++count; }
    std::atomic<int> count{0};
};

class ScriptedFerrowin {
public:
    ScriptedFerrowin(Runtime& runtime, const std::filesystem::path& root, FerrowinServer::Limits limits = {});
    // Shuts the daemon down as SIGTERM would.
    ~ScriptedFerrowin();

    ScriptedProviderFactory& providers() noexcept { return providers_; }
    FerrowinDaemon& daemon() noexcept { return *daemon_; }
    CapturingLogSink& logs() noexcept { return *logs_; }
    CountingLeftovers& leftovers() noexcept { return *leftovers_; }
    FakeTunnelNetwork& network() noexcept { return *network_; }
    const std::filesystem::path& socketPath() const noexcept { return socketPath_; }
    const std::filesystem::path& stateDirectory() const noexcept { return stateDirectory_; }

    // Drops the daemon without stopping anything, as a crash would (the
    // socket file stays behind).
    void crash();

private:
    std::filesystem::path socketPath_;
    std::filesystem::path stateDirectory_;
    std::shared_ptr<CapturingLogSink> logs_ = std::make_shared<CapturingLogSink>();
    std::shared_ptr<CountingLeftovers> leftovers_ = std::make_shared<CountingLeftovers>();
    std::shared_ptr<FakeTunnelNetwork> network_ = std::make_shared<FakeTunnelNetwork>();
    ScriptedProviderFactory providers_;
    std::unique_ptr<FerrowinDaemon> daemon_;
};

}  // namespace qm::test
