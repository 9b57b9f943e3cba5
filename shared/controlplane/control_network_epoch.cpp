/*
 * Turns path monitor reports into an atomic counter that other threads can compare. start()
 * attaches the handler after the shared pointer exists, and destruction cancels the monitor.
 */
#include "shared/controlplane/control_network_epoch.hpp"

#include "platform/runtime/runtime.hpp"

namespace qm {

ControlNetworkEpoch::ControlNetworkEpoch(std::shared_ptr<PathMonitor> monitor) : monitor_(std::move(monitor)) {}

ControlNetworkEpoch::~ControlNetworkEpoch() { monitor_->cancel(); }

std::shared_ptr<ControlNetworkEpoch> ControlNetworkEpoch::start(Runtime& runtime) {
    return start(PathMonitor::make(SerialQueue(runtime, std::string(queueLabel))));
}

std::shared_ptr<ControlNetworkEpoch> ControlNetworkEpoch::start(std::shared_ptr<PathMonitor> monitor) {
    std::shared_ptr<ControlNetworkEpoch> epoch(new ControlNetworkEpoch(std::move(monitor)));
    // The handler holds the epoch weakly: the monitor never keeps it alive.
    epoch->monitor_->start([weak = std::weak_ptr<ControlNetworkEpoch>(epoch)](const PathUpdate&) {
        // Counts each report without looking at its content, so the first one moves the epoch from
        // 0 to 1.
        if (auto self = weak.lock()) self->epoch_.fetch_add(1);
    });
    return epoch;
}

}  // namespace qm
