#pragma once

// Moving virtual time from the Qt thread, whose event loop runs the timers'
// actions: the clock moves on another thread while the loop keeps turning.

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm::test {

// Advances `time` by `seconds`, processing Qt events until every timer that
// fell due has run. False when that did not happen within 20 s.
inline bool advanceProcessing(VirtualTime& time, double seconds) {
    std::atomic<bool> done{false};
    std::thread mover([&] {
        time.advance(seconds);
        done = true;
    });
    const bool finished = processUntil([&] { return done.load(); }, 20000);
    mover.join();
    return finished;
}

// Runs `start`, then turns the Qt loop until `time` holds one more timer due
// `seconds` from now. Work that begins a sleep is often queued first: the
// clock must move only once the sleep has begun, or it would end that much
// later than the test means.
inline bool startsSleeping(VirtualTime& time, double seconds, const std::function<void()>& start) {
    const std::size_t before = time.pendingTimersDueIn(seconds);
    start();
    return processUntil([&] { return time.pendingTimersDueIn(seconds) > before; }, 20000);
}

}  // namespace qm::test
