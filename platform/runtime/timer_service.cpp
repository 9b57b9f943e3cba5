/*
 * Builds the cancel handle, repetition and coroutine sleeps on top of the service's single-shot
 * scheduling. A repetition is a chain: a firing runs the action, then arms the next one, with a
 * mutex guarding the stop flag and the current timer. A sleep sets its timer against cancellation
 * of the coroutine, and the waiter's result decides whether it returns or throws.
 */
#include "platform/runtime/timer_service.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "platform/core/error.hpp"
#include "platform/runtime/pending_completion.hpp"

namespace qm {

Cancelable::Cancelable(std::function<void()> cancel) : state_(std::make_shared<State>()) {
    state_->cancel = std::move(cancel);
}

void Cancelable::cancel() const {
    // The exchange lets one caller through, so the cancel function runs once; a
    // default-constructed handle does nothing.
    if (state_ && !state_->cancelled.exchange(true) && state_->cancel) state_->cancel();
}

Cancelable TimerService::repeating(const boost::asio::any_io_executor& executor, double firstSeconds,
                                   double intervalSeconds, std::function<void()> action) {
    struct Repeat {
        std::mutex mutex;
        bool stopped = false;
        Cancelable current;
        double nextDeadline = 0;
    };
    auto repeat = std::make_shared<Repeat>();
    repeat->nextDeadline = uptime() + firstSeconds;
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    // Each firing schedules the next one; the chain holds the state weakly
    // through the handle so that a cancelled chain is released.
    auto arm = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakArm = arm;
    *arm = [this, executor, repeat, shared, intervalSeconds, weakArm] {
        // Held across schedule(), so a concurrent cancel either prevents the new timer or finds
        // its handle stored.
        std::lock_guard lock(repeat->mutex);
        if (repeat->stopped) return;
        // With uptime 100, first 5 and interval 10, deadlines are 105, 115, 125; an action ending
        // at 108 leaves a delay of 7.
        const double delay = repeat->nextDeadline - uptime();
        repeat->current = schedule(executor, delay, [repeat, shared, intervalSeconds, weakArm] {
            {
                // Released before the action runs, so the action may cancel its own repetition.
                std::lock_guard lock(repeat->mutex);
                if (repeat->stopped) return;
                repeat->nextDeadline += intervalSeconds;
            }
            (*shared)();
            if (auto next = weakArm.lock()) (*next)();
        });
    };
    (*arm)();
    // The handle holds the lasting strong reference to arm; once that goes, no further timer is
    // armed.
    return Cancelable([repeat, arm]() mutable {
        Cancelable current;
        {
            std::lock_guard lock(repeat->mutex);
            repeat->stopped = true;
            current = repeat->current;
        }
        current.cancel();
        arm.reset();
    });
}

namespace {

boost::asio::awaitable<void> sleepOn(TimerService& timers, double seconds, bool continuous) {
    auto executor = co_await boost::asio::this_coro::executor;
    using Waiter = PendingCompletion<void(bool)>;
    auto start = [&timers, executor, seconds, continuous](std::shared_ptr<Waiter> waiter) {
        auto timer = std::make_shared<Cancelable>();
        waiter->onCancel([weak = std::weak_ptr<Waiter>(waiter), timer] {
            // Locked first, because cancelling the timer may destroy the wake action and its
            // reference to the waiter.
            const auto self = weak.lock();
            timer->cancel();
            if (self) self->complete(true);
        });
        auto wake = [waiter] { waiter->complete(false); };
        *timer = continuous ? timers.scheduleContinuous(executor, seconds, std::move(wake))
                            : timers.schedule(executor, seconds, std::move(wake));
    };
    const bool cancelled = co_await initiatePending<void(bool)>(std::move(start), boost::asio::use_awaitable);
    if (cancelled) throw cancelledError();
}

}  // namespace

boost::asio::awaitable<void> sleepFor(TimerService& timers, double seconds) {
    return sleepOn(timers, seconds, false);
}

boost::asio::awaitable<void> sleepForContinuous(TimerService& timers, double seconds) {
    return sleepOn(timers, seconds, true);
}

}  // namespace qm
