#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/runtime/serial_queue.hpp"

namespace qm {

// What one batch of network path changes touched.
struct PathUpdate {
    bool links = false;      // an interface appeared, went or changed state
    bool addresses = false;  // an address was added or removed
    bool routes = false;     // a route was added or removed
    bool injected = false;   // made by PathMonitor::inject, not by the kernel
};

// The network path monitor: a netlink route socket subscribed to links,
// IPv4 and IPv6 addresses and routes. Every batch of messages read in one
// wake-up is one update, handed to the handler on the monitor's serial queue.
// Whether the kernel reports anything right after the start is its own
// matter; every update counts as a change.
//
// When the socket cannot be opened (no netlink in a sandbox), the monitor
// still runs and delivers injected updates only; listening() then says so.
// Like every object on a runtime, it must be released before that runtime.
class PathMonitor : public std::enable_shared_from_this<PathMonitor> {
public:
    using Handler = std::function<void(const PathUpdate&)>;

    static std::shared_ptr<PathMonitor> make(SerialQueue queue);
    // A monitor that reads route messages from `descriptor` (which it then
    // owns) instead of opening its own socket: a route socket opened in
    // another network namespace, or a datagram socket a test writes to.
    static std::shared_ptr<PathMonitor> make(SerialQueue queue, int descriptor);
    // A non-blocking netlink route socket subscribed to links, addresses and
    // routes of both families, in the calling thread's network namespace; -1
    // when it cannot be opened.
    static int openRouteSocket();
    ~PathMonitor();

    const SerialQueue& queue() const noexcept { return queue_; }

    // Starts reporting to `handler`. Call once.
    void start(Handler handler);
    // Stops: no handler call starts after the queue has run the cancellation.
    void cancel();
    // True while the netlink socket is open.
    bool listening() const noexcept { return listening_.load(); }

    // Reports `update` through the same path as a kernel batch (on the queue),
    // for tests and for callers that learn of a change some other way.
    void inject(PathUpdate update = {PathUpdate{false, false, false, true}});

private:
    PathMonitor(SerialQueue queue, int descriptor);
    void readNext();
    void deliver(const PathUpdate& update);

    struct Socket;
    SerialQueue queue_;
    Handler handler_;  // set by start, on the queue
    std::unique_ptr<Socket> socket_;
    int givenDescriptor_;  // -1: open our own
    std::atomic<bool> listening_{false};
    bool stopped_ = false;  // on the queue
};

}  // namespace qm
