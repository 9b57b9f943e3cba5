#pragma once

// The daemon's Unix socket: accepts every local user, learns each client's
// uid from the kernel (SO_PEERCRED) and hands its requests to the tunnel
// host under that uid. Request bodies are never logged. A client that sends
// a malformed, oversize or truncated message is disconnected; the others and
// the daemon go on.
//
// Any local user reaches the socket, so what one client can hold is bounded:
// connections per user and in all (the owner of the running session and root
// always get in while under their own user's count), the time a begun message
// may take to arrive, the requests of one connection being handled or
// answered at once (its next requests are not read until its replies are
// taken), and the memory of unfinished messages per user. A connection over
// a bound is refused with the protocol's "refused" event and closed. When the
// process runs out of descriptors the accept loop waits and retries, saying
// so in the log, instead of spinning.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/log/logger.hpp"
#include "platform/runtime/timer_service.hpp"
#include "tunnel/daemon/tunnel_host.hpp"

namespace qm {

class FerrowinServer {
public:
    struct Limits {
        // Connections one user may hold at once.
        std::size_t connectionsPerUser = 16;
        // Connections of all users together; past it only the running
        // session's owner and root are let in. Well under the usual 1,024
        // descriptors, which the session needs too.
        std::size_t connections = 256;
        // Seconds a client may take to finish a message once it began one.
        double messageSeconds = 10;
        // Requests of one connection handed to the host or with a reply not
        // yet written; further requests wait unread in the socket.
        std::size_t requestsInFlight = 4;
        // Reply and event bytes one connection may have waiting before its
        // requests are no longer read; events past it close the connection.
        std::size_t outboxBytes = 64 * 1024;
        // Bytes of messages not yet complete that all connections of one user
        // may hold (four times the largest message).
        std::size_t unfinishedBytesPerUser = 4 * 1024 * 1024;
        // The accept loop's waits while descriptors are exhausted.
        double acceptRetryFirstSeconds = 0.05;
        double acceptRetryMostSeconds = 1;
    };

    FerrowinServer(boost::asio::any_io_executor executor, TimerService& timers, std::shared_ptr<TunnelHost> host,
                   std::filesystem::path socketPath, Logger logger, Limits limits);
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
