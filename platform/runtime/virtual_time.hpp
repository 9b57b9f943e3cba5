#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

// A clock and timer service that only move when told to: tests advance it and
// the timers that fall due run in deadline order, each to completion before
// the clock moves on, so long timers are tested without sleeping.
class VirtualTime final : public Clock,
                          public TimerService,
                          public std::enable_shared_from_this<VirtualTime> {
public:
    explicit VirtualTime(Date start = Date::fromUnix(1'780'000'000), double uptime = 10'000);

    Date now() const override;
    double uptime() const override;
    double continuousTime() const override;

    Cancelable schedule(const boost::asio::any_io_executor& executor, double delaySeconds,
                        std::function<void()> action) override;
    Cancelable scheduleContinuous(const boost::asio::any_io_executor& executor, double delaySeconds,
                                  std::function<void()> action) override;

    // Moves all three clocks forward by `seconds`, running every timer that
    // falls due on the way. Call from a thread outside the runtime.
    void advance(double seconds);
    // The machine sleeps: wall and continuous time move, uptime does not;
    // continuous timers that fall due meanwhile run on waking. Call from a
    // thread outside the runtime.
    void suspend(double seconds);
    // Steps the wall clock alone (a clock change).
    void setNow(Date date);
    // Timers not yet fired or cancelled.
    std::size_t pendingTimers() const;
    // Of those, the ones that fall due `seconds` from now, each on its own
    // clock: how a test sees that a sleep of that length has begun.
    std::size_t pendingTimersDueIn(double seconds) const;
    // Drops every timer bound to an executor of `context`, unfired. Every
    // context a timer was scheduled on calls it as it shuts down, so no timer
    // outlives the executor it would run on, whichever of the two is freed
    // first.
    void dropTimersOf(const boost::asio::execution_context& context);

private:
    struct Timer {
        boost::asio::any_io_executor executor;
        std::function<void()> action;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    using Timers = std::map<std::pair<double, std::uint64_t>, Timer>;
    Cancelable add(Timers& timers, double VirtualTime::*clock, const boost::asio::any_io_executor& executor,
                   double delaySeconds, std::function<void()> action);
    void moveTo(double uptime);
    void runUntil(double uptime);

    mutable std::mutex mutex_;
    Date wall_;
    double uptime_;
    double continuous_;
    std::uint64_t sequence_ = 0;
    // Keyed by (deadline, sequence) so equal deadlines fire in schedule order.
    Timers timers_;
    // Keyed by continuous time.
    Timers continuousTimers_;
};

}  // namespace qm
