#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/timer_service.hpp"

namespace boost::asio {
class io_context;
}

namespace qm {

class VirtualTime;

// The core's event loop: one io_context driven by a small thread pool, with
// the clock and timer service every component takes its time from.
class Runtime {
public:
    // Real clocks and timers.
    explicit Runtime(unsigned threads = 2);
    // Virtual time: timers fire only as the test advances `time`.
    Runtime(unsigned threads, std::shared_ptr<VirtualTime> time);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept { return *io_; }
    boost::asio::any_io_executor executor() const;
    const Clock& clock() const noexcept { return *clock_; }
    std::shared_ptr<const Clock> sharedClock() const noexcept { return clock_; }
    TimerService& timers() noexcept { return *timers_; }

    // Stops the threads; pending work is dropped. Called by the destructor.
    void stop();

private:
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<TimerService> timers_;
    std::vector<std::thread> threads_;
    struct Guard;
    std::unique_ptr<Guard> guard_;
};

}  // namespace qm
