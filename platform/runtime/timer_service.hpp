#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qm {

// A handle that stops a delayed or repeating action. Cancelling is safe from
// any thread and more than once; an action that has not started yet never runs.
class Cancelable {
public:
    Cancelable() = default;
    explicit Cancelable(std::function<void()> cancel);
    void cancel() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::function<void()> cancel;
    };
    std::shared_ptr<State> state_;
};

// Delayed actions on the uptime clock, or on request the continuous clock.
// The runtime's service uses real timers;
// tests use VirtualTime, which fires them as the test advances its clock.
class TimerService {
public:
    virtual ~TimerService() = default;
    // Runs `action` on `executor` once `delaySeconds` of uptime have passed,
    // unless cancelled first. A negative delay counts as zero.
    virtual Cancelable schedule(const boost::asio::any_io_executor& executor, double delaySeconds,
                                std::function<void()> action) = 0;
    // The same on the continuous clock, which counts the time the machine
    // sleeps: for waits that must end after so many seconds of real time.
    virtual Cancelable scheduleContinuous(const boost::asio::any_io_executor& executor, double delaySeconds,
                                          std::function<void()> action) = 0;
    // Current uptime of the clock the service runs on.
    virtual double uptime() const = 0;

    // Runs `action` first after `firstSeconds`, then every `intervalSeconds`
    // (deadlines do not drift), until cancelled.
    Cancelable repeating(const boost::asio::any_io_executor& executor, double firstSeconds,
                         double intervalSeconds, std::function<void()> action);
};

// Suspends the coroutine for `seconds` of uptime. Cancellation of the
// coroutine (any cancellation type) ends the wait with cancelledError().
boost::asio::awaitable<void> sleepFor(TimerService& timers, double seconds);
// The same in continuous time, which runs on while the machine sleeps.
boost::asio::awaitable<void> sleepForContinuous(TimerService& timers, double seconds);

}  // namespace qm
