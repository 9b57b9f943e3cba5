#pragma once

// The tunnel daemon assembled: the host of tunnel sessions behind its socket.
// The program's main builds one; tests build theirs in a temporary folder
// with a scripted provider.

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/log/logger.hpp"
#include "tunnel/daemon/ferrowin_server.hpp"
#include "tunnel/daemon/tunnel_host.hpp"

namespace qm {

class Runtime;

class FerrowinDaemon {
public:
    struct Settings {
        std::filesystem::path stateDirectory;
        std::filesystem::path socketPath;
        TunnelProviderFactory factory;
        std::shared_ptr<TunnelLeftovers> leftovers = std::make_shared<NoTunnelLeftovers>();
        // Where sessions get their tunnel devices; none runs them without.
        std::shared_ptr<TunnelNetwork> network;
        Logger logger;
        // What one client may hold of the daemon.
        FerrowinServer::Limits limits;
    };

    FerrowinDaemon(Runtime& runtime, Settings settings);
    ~FerrowinDaemon();

    // Cleans up after a crashed run and opens the socket. Throws an Error.
    void start();
    // Stops accepting and closing clients, stops a running session (bounded
    // by the stop guard), then calls `done` on a runtime thread.
    void shutdown(std::function<void()> done);

    const std::shared_ptr<TunnelHost>& host() const noexcept { return host_; }

private:
    std::shared_ptr<TunnelHost> host_;
    std::unique_ptr<FerrowinServer> server_;
};

}  // namespace qm
