#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace qm::test {

// Runs `work` on a thread of its own and tells whether it ended within
// `limit` (real time). A call that hangs (an open that waits for a FIFO's
// other end, say) fails the test instead of stopping the whole program; its
// thread is left behind, so `work` must own everything it touches.
inline bool finishesWithin(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace qm::test
