#include "platform/runtime/virtual_time.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/post.hpp>

namespace qm {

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
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    const double deadline = uptime_ + (delaySeconds > 0 ? delaySeconds : 0);
    const auto key = std::make_pair(deadline, sequence_++);
    timers_.emplace(key, Timer{executor, std::move(action), cancelled});
    return Cancelable([weak = weak_from_this(), cancelled, key] {
        cancelled->store(true);
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->timers_.erase(key);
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
    for (;;) {
        // Taken out by node so the executor is moved by construction: Boost
        // 1.81's any_io_executor move-assignment miscounts strand references.
        decltype(timers_)::node_type node;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.begin();
            if (it == timers_.end() || it->first.first > target) {
                moveTo(target);
                return;
            }
            moveTo(it->first.first);
            node = timers_.extract(it);
        }
        const Timer timer = std::move(node.mapped());
        // Run the action on its executor and wait for it, so whatever it
        // schedules is seen before the clock moves further.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        boost::asio::post(timer.executor, [timer, done] {
            if (!timer.cancelled->load()) timer.action();
            done->set_value();
        });
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw std::runtime_error("a virtual timer's action did not run; is the runtime running?");
        }
    }
}

void VirtualTime::suspend(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ + seconds;
    continuous_ += seconds;
}

void VirtualTime::setNow(Date date) {
    std::lock_guard lock(mutex_);
    wall_ = date;
}

void VirtualTime::dropTimersOf(const boost::asio::execution_context& context) {
    std::vector<decltype(timers_)::node_type> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end();) {
            auto next = std::next(it);
            if (&it->second.executor.context() == &context) dropped.push_back(timers_.extract(it));
            it = next;
        }
    }
    // The actions are destroyed here, outside the lock: what they hold may
    // cancel other timers as it goes.
}

std::size_t VirtualTime::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace qm
