/*
 * Calls a handler with a freshly read network path at the start, on each change report from the
 * PathMonitor and on refresh(). The update itself is ignored; it only prompts a new read. start()
 * and cancel() change the handler and the stopped flag in tasks posted to the queue, and a start()
 * that runs after a cancel has no effect.
 */
#include "platform/net/network_path_monitor.hpp"

namespace qm {

NetworkPathMonitor::NetworkPathMonitor(SerialQueue queue, Options options)
    : monitor_(options.routeSocket >= 0 ? PathMonitor::make(std::move(queue), options.routeSocket)
                                        : PathMonitor::make(std::move(queue))),
      read_(std::move(options.read)) {
    // A reader given in the options wins, and the classifier is then unused.
    if (!read_) {
        read_ = [classify = std::move(options.classify)] { return readNetworkPath(classify); };
    }
}

std::shared_ptr<NetworkPathMonitor> NetworkPathMonitor::make(SerialQueue queue, Options options) {
    return std::shared_ptr<NetworkPathMonitor>(new NetworkPathMonitor(std::move(queue), std::move(options)));
}

std::shared_ptr<NetworkPathMonitor> NetworkPathMonitor::make(SerialQueue queue) {
    return make(std::move(queue), Options{});
}

void NetworkPathMonitor::start(Handler handler) {
    // Holds the monitor weakly, so a waiting task does not keep it alive.
    queue().post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->handler_ = std::move(handler);
        self->monitor_->start([weak](const PathUpdate&) {
            if (auto self = weak.lock()) self->deliver();
        });
        // The path as it is now, before any change.
        self->deliver();
    });
}

void NetworkPathMonitor::cancel() {
    monitor_->cancel();
    queue().post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stopped_ = true;
            self->handler_ = nullptr;
        }
    });
}

void NetworkPathMonitor::refresh() {
    queue().post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void NetworkPathMonitor::deliver() {
    if (stopped_ || !handler_) return;
    // Unchanged paths are passed on too; comparing signatures is left to the handler.
    handler_(read_());
}

}  // namespace qm
