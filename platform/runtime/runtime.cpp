#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime/virtual_time.hpp"

namespace qm {
namespace {

// Timers on the machine's monotonic clock (steady_clock is CLOCK_MONOTONIC,
// which, like uptime, stops while the machine sleeps).
class RealTimers final : public TimerService {
public:
    explicit RealTimers(boost::asio::io_context& io) : io_(io) {}

    Cancelable schedule(const boost::asio::any_io_executor& executor, double delaySeconds,
                        std::function<void()> action) override {
        struct Entry {
            std::mutex mutex;
            std::optional<boost::asio::steady_timer> timer;
            std::atomic<bool> done{false};
        };
        auto entry = std::make_shared<Entry>();
        const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(delaySeconds > 0 ? delaySeconds : 0));
        {
            std::lock_guard lock(entry->mutex);
            entry->timer.emplace(io_, delay);
            entry->timer->async_wait(
                [entry, executor, action = std::move(action)](const boost::system::error_code& ec) mutable {
                    if (ec || entry->done.load()) return;
                    boost::asio::post(executor, [entry, action = std::move(action)] {
                        if (entry->done.exchange(true)) return;
                        action();
                    });
                });
        }
        return Cancelable([entry] {
            entry->done.store(true);
            std::lock_guard lock(entry->mutex);
            if (entry->timer) entry->timer->cancel();
        });
    }

    double uptime() const override { return Clock::system()->uptime(); }

private:
    boost::asio::io_context& io_;
};

}  // namespace

struct Runtime::Guard {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads))),
      clock_(Clock::system()),
      timers_(std::make_shared<RealTimers>(*io_)) {
    guard_ = std::make_unique<Guard>(Guard{boost::asio::make_work_guard(*io_)});
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::Runtime(unsigned threads, std::shared_ptr<VirtualTime> time)
    : io_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads))), clock_(time), timers_(time) {
    guard_ = std::make_unique<Guard>(Guard{boost::asio::make_work_guard(*io_)});
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() {
    stop();
    // Before the io_context goes: a virtual timer still holding one of its
    // strands would reach freed memory when it fires or is dropped, whoever
    // keeps the virtual time longer.
    if (auto time = std::dynamic_pointer_cast<VirtualTime>(timers_)) time->dropTimersOf(*io_);
}

boost::asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

void Runtime::stop() {
    if (guard_) {
        guard_->work.reset();
        guard_.reset();
    }
    io_->stop();
    for (auto& thread : threads_) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    threads_.clear();
}

}  // namespace qm
