#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/runtime/serial_queue.hpp"

namespace qm::test {

// Waits (in real time, polling) until `condition` holds; false after `limit`.
// For results that arrive from other threads, never as a substitute for
// virtual time.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for a future with a bound, so a lost completion fails the test instead
// of hanging it.
template <class T>
T awaitFuture(std::future<T>& future, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting");
    return future.get();
}

// Waits until everything posted on `queue` so far has run; each further round
// also waits for what the previous rounds posted.
inline void drainQueue(const SerialQueue& queue, int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
        std::promise<void> done;
        auto future = done.get_future();
        queue.post([&] { done.set_value(); });
        awaitFuture(future);
    }
}

}  // namespace qm::test
