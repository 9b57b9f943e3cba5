#pragma once

// The network part of the development service (`quillmere-dev-service
// network`), run as root. It makes two network namespaces of its own and
// lays out the nodes of the run folder's node plan (node_plan.hpp) in them:
//   - the daemon's namespace: this process's main thread, the nodes'
//     listeners (pinned TLS on TCP and QUIC on UDP, one port number, on each
//     node's address on the loopback) and the tunnel daemon it starts;
//   - the far side: one thread of its own, the nodes' TUN devices and the
//     node's page on the loopback.
// Nothing of the machine's own network changes: no device, address, route,
// rule or resolver setting outside the two namespaces, which the kernel
// removes with everything in them when their last process (this one and the
// daemon, which ends with it) is gone, even after a crash.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "devservice/node_plan.hpp"

namespace qm::devservice {

class NodeNetwork {
public:
    struct Options {
        NodePlan plan;
        // The daemon's program and arguments; none: no daemon.
        std::vector<std::string> daemon;
        // Its environment's places.
        std::filesystem::path daemonSocket;
        std::filesystem::path daemonState;
        // Its standard output and error; the file gets the owner given.
        std::filesystem::path daemonLog;
        uid_t logOwner = 0;
        gid_t logGroup = 0;
        // Log lines of the network part.
        std::function<void(const std::string&)> log;
    };

    // Moves the calling thread into the daemon's new namespace, so call it
    // from the thread that will wait (the main thread) before any other
    // thread is started. Then sets up the far side, the page and the nodes
    // and starts the daemon. Throws an Error with the reason when the kernel
    // refuses (not root, no TUN) or a node cannot listen.
    explicit NodeNetwork(Options options);
    // Stops the daemon (SIGTERM, then SIGKILL after 20 s), the nodes and the
    // page, and removes the daemon's state directory.
    ~NodeNetwork();
    NodeNetwork(const NodeNetwork&) = delete;
    NodeNetwork& operator=(const NodeNetwork&) = delete;

    pid_t daemonPid() const noexcept;
    // True once the daemon has ended by itself (its status is collected).
    bool daemonEnded();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::devservice
