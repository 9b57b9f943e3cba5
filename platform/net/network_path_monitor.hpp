#pragma once

// Follows the device's network path: on every batch of route, address or
// link changes (platform/net/path_monitor.hpp) it reads the path again and
// hands it to the handler, and it hands over the path as it is right after
// the start. The same path may be reported twice in a row; callers compare
// signatures.

#include <functional>
#include <memory>

#include "platform/net/network_path.hpp"
#include "platform/net/path_monitor.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

class NetworkPathMonitor : public std::enable_shared_from_this<NetworkPathMonitor> {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    // Reads the path now; on the monitor's queue.
    using Reader = std::function<NetworkPath()>;

    struct Options {
        // How the path is read; default: readNetworkPath with `classify`.
        Reader read;
        // Default: classifyInterfaceFromSysfs.
        InterfaceClassifier classify;
        // A route socket to listen on instead of one of its own (PathMonitor).
        int routeSocket = -1;
    };

    // A monitor whose handler runs on `queue`. Like every object on a runtime,
    // release it before that runtime.
    static std::shared_ptr<NetworkPathMonitor> make(SerialQueue queue, Options options);
    static std::shared_ptr<NetworkPathMonitor> make(SerialQueue queue);
    // Makes monitors for a program: what the tunnel is handed, so tests can
    // give it scripted paths.
    using Factory = std::function<std::shared_ptr<NetworkPathMonitor>(SerialQueue)>;

    // Starts: the current path is delivered first, then one per change. Call once.
    void start(Handler handler);
    // No handler call starts after the queue has run the cancellation.
    void cancel();
    // Reads and delivers the path again, as a change would (tests, and
    // callers that learn of a change some other way).
    void refresh();

    const SerialQueue& queue() const noexcept { return monitor_->queue(); }

private:
    NetworkPathMonitor(SerialQueue queue, Options options);
    void deliver();

    std::shared_ptr<PathMonitor> monitor_;
    Reader read_;
    Handler handler_;       // on the queue
    bool stopped_ = false;  // on the queue
};

}  // namespace qm
