#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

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

}  // namespace qm::test
