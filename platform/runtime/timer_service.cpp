#include "platform/runtime/timer_service.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "platform/core/error.hpp"

namespace qm {

Cancelable::Cancelable(std::function<void()> cancel) : state_(std::make_shared<State>()) {
    state_->cancel = std::move(cancel);
}

void Cancelable::cancel() const {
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
        std::lock_guard lock(repeat->mutex);
        if (repeat->stopped) return;
        const double delay = repeat->nextDeadline - uptime();
        repeat->current = schedule(executor, delay, [repeat, shared, intervalSeconds, weakArm] {
            {
                std::lock_guard lock(repeat->mutex);
                if (repeat->stopped) return;
                repeat->nextDeadline += intervalSeconds;
            }
            (*shared)();
            if (auto next = weakArm.lock()) (*next)();
        });
    };
    (*arm)();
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

boost::asio::awaitable<void> sleepFor(TimerService& timers, double seconds) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The initiation is a named local: GCC 12 destroys a lambda temporary
    // written inside a co_await expression twice.
    auto initiation = [&timers, executor, seconds](auto handler) {
        using Handler = decltype(handler);
        struct Waiter {
            std::atomic<bool> done{false};
            Cancelable timer;
            boost::asio::cancellation_slot slot;
            std::optional<Handler> handler;
        };
        auto waiter = std::make_shared<Waiter>();
        waiter->slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->handler.emplace(std::move(handler));
        // The completion always runs on the coroutine's executor, where the
        // slot is cleared before the coroutine resumes.
        auto complete = [waiter, executor](bool wasCancelled) {
            if (waiter->done.exchange(true)) return;
            boost::asio::post(executor, [waiter, wasCancelled] {
                if (waiter->slot.is_connected()) waiter->slot.clear();
                auto resume = std::move(*waiter->handler);
                waiter->handler.reset();
                std::move(resume)(wasCancelled);
            });
        };
        if (waiter->slot.is_connected()) {
            waiter->slot.assign([waiter, complete](boost::asio::cancellation_type) {
                waiter->timer.cancel();
                complete(true);
            });
        }
        waiter->timer = timers.schedule(executor, seconds, [complete] { complete(false); });
    };
    const bool cancelled = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
    if (cancelled) throw cancelledError();
}

}  // namespace qm
