#pragma once

// The daemon's Unix socket: accepts every local user, learns each client's
// uid from the kernel (SO_PEERCRED) and hands its requests to the tunnel
// host under that uid. Request bodies are never logged. A client that sends
// a malformed, oversize or truncated message is disconnected; the others and
// the daemon go on.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/log/logger.hpp"
#include "tunnel/daemon/tunnel_host.hpp"

namespace qm {

class FerrowinServer {
public:
    FerrowinServer(boost::asio::any_io_executor executor, std::shared_ptr<TunnelHost> host,
                   std::filesystem::path socketPath, Logger logger);
    ~FerrowinServer();
    FerrowinServer(const FerrowinServer&) = delete;
    FerrowinServer& operator=(const FerrowinServer&) = delete;

    // Creates the socket's folder (0755) when missing, replaces a stale
    // socket a dead daemon left, binds (0666: the daemon's own checks decide)
    // and starts accepting. Throws an Error when another daemon serves the
    // path or the socket cannot be made.
    void start();
    // Stops accepting, closes every client and removes the socket file;
    // `done` runs afterwards, on the server's executor.
    void stop(std::function<void()> done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm
