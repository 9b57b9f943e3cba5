#include "platform/runtime/virtual_time.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <vector>

namespace qm {

namespace {

// Lives in each execution context a virtual timer was scheduled on and drops
// that context's timers when the context shuts down: an action left pending
// would otherwise outlive the executor it runs on (and what its coroutine
// frames hold), whichever of the two the owner frees first.
class TimerDropService final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit TimerDropService(boost::asio::execution_context& context) : service(context) {}

    void watch(const std::weak_ptr<VirtualTime>& time) {
        std::lock_guard lock(mutex_);
        std::erase_if(times_, [](const auto& known) { return known.expired(); });
        for (const auto& known : times_) {
            if (!known.owner_before(time) && !time.owner_before(known)) return;
        }
        times_.push_back(time);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<VirtualTime>> times;
        {
            std::lock_guard lock(mutex_);
            times.swap(times_);
        }
        for (const auto& weak : times) {
            if (auto time = weak.lock()) time->dropTimersOf(context());
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<VirtualTime>> times_;
};

}  // namespace

VirtualTime::VirtualTime(Date start, double uptime) : wall_(start), uptime_(uptime), continuous_(uptime) {}

Date VirtualTime::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

double VirtualTime::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

double VirtualTime::continuousTime() const {
    std::lock_guard lock(mutex_);
    return continuous_;
}

Cancelable VirtualTime::schedule(const boost::asio::any_io_executor& executor, double delaySeconds,
                                 std::function<void()> action) {
    return add(timers_, &VirtualTime::uptime_, executor, delaySeconds, std::move(action));
}

Cancelable VirtualTime::scheduleContinuous(const boost::asio::any_io_executor& executor, double delaySeconds,
                                           std::function<void()> action) {
    return add(continuousTimers_, &VirtualTime::continuous_, executor, delaySeconds, std::move(action));
}

Cancelable VirtualTime::add(Timers& timers, double VirtualTime::*clock, const boost::asio::any_io_executor& executor,
                            double delaySeconds, std::function<void()> action) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (auto self = weak_from_this(); !self.expired()) {
        boost::asio::use_service<TimerDropService>(executor.context()).watch(self);
    }
    std::lock_guard lock(mutex_);
    const double deadline = this->*clock + (delaySeconds > 0 ? delaySeconds : 0);
    const auto key = std::make_pair(deadline, sequence_++);
    timers.emplace(key, Timer{executor, std::move(action), cancelled});
    const bool continuous = &timers == &continuousTimers_;
    return Cancelable([weak = weak_from_this(), cancelled, key, continuous] {
        cancelled->store(true);
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            (continuous ? self->continuousTimers_ : self->timers_).erase(key);
        }
    });
}

void VirtualTime::moveTo(double uptime) {
    const double delta = uptime - uptime_;
    if (delta <= 0) return;
    uptime_ = uptime;
    continuous_ += delta;
    wall_ = wall_ + delta;
}

void VirtualTime::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = uptime_ + seconds;
    }
    runUntil(target);
}

void VirtualTime::runUntil(double target) {
    for (;;) {
        // Taken out by node so the executor is moved by construction: Boost
        // 1.81's any_io_executor move-assignment miscounts strand references.
        Timers::node_type node;
        {
            std::lock_guard lock(mutex_);
            // Continuous deadlines, seen on the uptime clock: continuous time
            // runs ahead of uptime by every sleep so far.
            const double offset = continuous_ - uptime_;
            const auto up = timers_.begin();
            const auto co = continuousTimers_.begin();
            const double upDeadline = up == timers_.end() ? target + 1 : up->first.first;
            const double coDeadline = co == continuousTimers_.end() ? target + 1 : co->first.first - offset;
            if (upDeadline > target && coDeadline > target) {
                moveTo(target);
                return;
            }
            if (upDeadline <= coDeadline) {
                moveTo(upDeadline);
                node = timers_.extract(up);
            } else {
                moveTo(coDeadline);
                node = continuousTimers_.extract(co);
            }
        }
        // Run the action on its executor and wait for it, so whatever it
        // schedules is seen before the clock moves further. The action and
        // its captures move to the executor and are destroyed there before
        // the wait ends: no copy is left here whose captures (the last
        // reference to an object, say) would be freed on this thread while
        // the runtime still uses them.
        Timer& timer = node.mapped();
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        boost::asio::post(timer.executor,
                          [action = std::move(timer.action), cancelled = timer.cancelled, done]() mutable {
                              // An action that throws has still run: the clock
                              // moves on, and the exception goes to the
                              // runtime's policy for handlers.
                              struct Finished {
                                  std::function<void()>& action;
                                  std::promise<void>& done;
                                  ~Finished() {
                                      action = nullptr;
                                      done.set_value();
                                  }
                              } finished{action, *done};
                              if (!cancelled->load()) action();
                          });
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw std::runtime_error("a virtual timer's action did not run; is the runtime running?");
        }
    }
}

void VirtualTime::suspend(double seconds) {
    double now;
    {
        std::lock_guard lock(mutex_);
        wall_ = wall_ + seconds;
        continuous_ += seconds;
        now = uptime_;
    }
    // Continuous timers that fell due during the sleep run on waking.
    runUntil(now);
}

void VirtualTime::setNow(Date date) {
    std::lock_guard lock(mutex_);
    wall_ = date;
}

void VirtualTime::dropTimersOf(const boost::asio::execution_context& context) {
    std::vector<decltype(timers_)::node_type> dropped;
    {
        std::lock_guard lock(mutex_);
        for (Timers* timers : {&timers_, &continuousTimers_}) {
            for (auto it = timers->begin(); it != timers->end();) {
                auto next = std::next(it);
                if (&it->second.executor.context() == &context) dropped.push_back(timers->extract(it));
                it = next;
            }
        }
    }
    // The actions are destroyed here, outside the lock: what they hold may
    // cancel other timers as it goes.
}

std::size_t VirtualTime::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size() + continuousTimers_.size();
}

std::size_t VirtualTime::pendingTimersDueIn(double seconds) const {
    std::lock_guard lock(mutex_);
    // Deadlines are sums of doubles: equal within a microsecond.
    const auto dueIn = [seconds](const Timers& timers, double now) {
        return static_cast<std::size_t>(std::count_if(timers.begin(), timers.end(), [&](const auto& entry) {
            return std::abs(entry.first.first - now - seconds) < 1e-6;
        }));
    };
    return dueIn(timers_, uptime_) + dueIn(continuousTimers_, continuous_);
}

}  // namespace qm
