#pragma once

// The routes of a fake that may go before its control plane. A request is
// recorded before its handler runs, so a test that has seen it may end and
// destroy the fake while the server's thread is about to call into it. Each
// handler wrapped here runs under the guard's lock and only while the guard
// is open; closing waits for a handler under way, and later requests get the
// plane's answer for an unrouted path.

#include <memory>
#include <mutex>
#include <utility>

#include "devservice/peers/fake_control_plane.hpp"

namespace qm::test {

class RouteGuard {
public:
    RouteGuard() = default;
    ~RouteGuard() { close(); }
    RouteGuard(const RouteGuard&) = delete;
    RouteGuard& operator=(const RouteGuard&) = delete;

    FakeControlPlane::Handler wrap(FakeControlPlane::Handler handler) const {
        return [state = state_, handler = std::move(handler)](const ReceivedRequest& request) {
            std::lock_guard lock(state->mutex);
            if (!state->open) return FakeReply::unrouted();
            return handler(request);
        };
    }

    // The owner calls it first in its destructor, before its members go.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->open = false;
    }

private:
    struct State {
        std::mutex mutex;
        bool open = true;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::test
