#pragma once

// Network path monitors for provider tests: every monitor reads the path the
// test set (satisfied Ethernet at first) and reports it at its start and
// whenever the test changes it. Safe from any thread.

#include <memory>
#include <mutex>
#include <vector>

#include <sys/socket.h>

#include "platform/net/network_path_monitor.hpp"

namespace qm::test {

class ScriptedNetworkPaths {
public:
    static NetworkPath path(bool satisfied, InterfaceClass kind) {
        if (!satisfied) return NetworkPath{};
        return NetworkPath{NetworkPath::Status::satisfied, {kind}};
    }

    // Sets the path and lets every monitor made so far report it.
    void set(NetworkPath path) {
        std::vector<std::weak_ptr<NetworkPathMonitor>> monitors;
        {
            std::lock_guard guard(state_->lock);
            state_->path = std::move(path);
            monitors = state_->monitors;
        }
        for (auto& weak : monitors) {
            if (auto monitor = weak.lock()) monitor->refresh();
        }
    }

    NetworkPathMonitor::Factory factory() {
        return [state = state_](SerialQueue queue) {
            NetworkPathMonitor::Options options;
            options.read = [state] {
                std::lock_guard guard(state->lock);
                return state->path;
            };
            // A socket nobody writes to: no kernel reports, only the test's.
            options.routeSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            auto monitor = NetworkPathMonitor::make(std::move(queue), std::move(options));
            std::lock_guard guard(state->lock);
            state->monitors.push_back(monitor);
            return monitor;
        };
    }

private:
    struct State {
        std::mutex lock;
        NetworkPath path = ScriptedNetworkPaths::path(true, InterfaceClass::ethernet);
        std::vector<std::weak_ptr<NetworkPathMonitor>> monitors;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::test
