#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/net/path_monitor.hpp"

namespace qm {

class Runtime;

// Counts the network path updates reported since it was made. A change of the
// count makes every endpoint choice remembered for the old network stale.
// The monitor runs for the life of the object on its serial queue; release
// the epoch (and whatever holds it, such as the endpoint router) before the
// runtime that queue belongs to.
class ControlNetworkEpoch : public std::enable_shared_from_this<ControlNetworkEpoch> {
public:
    static constexpr std::string_view queueLabel = "com.quillmere.api-path";

    // Starts at 0 with a path monitor on a serial queue "com.quillmere.api-path"
    // of `runtime`.
    static std::shared_ptr<ControlNetworkEpoch> start(Runtime& runtime);
    // Starts at 0 with the given (not yet started) monitor.
    static std::shared_ptr<ControlNetworkEpoch> start(std::shared_ptr<PathMonitor> monitor);
    ~ControlNetworkEpoch();

    // The number of path updates so far; safe from any thread.
    std::int64_t current() const noexcept { return epoch_.load(); }
    PathMonitor& monitor() const noexcept { return *monitor_; }

private:
    explicit ControlNetworkEpoch(std::shared_ptr<PathMonitor> monitor);
    std::shared_ptr<PathMonitor> monitor_;
    std::atomic<std::int64_t> epoch_{0};
};

}  // namespace qm
