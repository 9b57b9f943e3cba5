#include "platform/runtime/runtime.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/core/error.hpp"
#include "platform/runtime/virtual_time.hpp"

namespace qm {
namespace {

// A wait whose timer or descriptor must be closed while its io_context still
// exists: whoever cancels it last (a coroutine frame, a model) may let go of
// it after the runtime is gone, and closing it then reaches the io_context's
// freed services.
struct PendingWait {
    virtual ~PendingWait() = default;
    virtual void release() = 0;
};

// The waits armed on one io_context, released together before it goes.
class PendingWaits {
public:
    void add(const std::shared_ptr<PendingWait>& wait) {
        std::lock_guard lock(mutex_);
        if (waits_.size() >= pruneAt_) {
            std::erase_if(waits_, [](const auto& entry) { return entry.expired(); });
            pruneAt_ = std::max<std::size_t>(64, waits_.size() * 2);
        }
        waits_.push_back(wait);
    }

    void releaseAll() {
        std::vector<std::weak_ptr<PendingWait>> waits;
        {
            std::lock_guard lock(mutex_);
            waits.swap(waits_);
        }
        for (const auto& entry : waits) {
            if (auto wait = entry.lock()) wait->release();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<PendingWait>> waits_;
    std::size_t pruneAt_ = 64;
};

// One pending wait (a timer or a timerfd) whose action runs at most once on
// the caller's executor; cancelling marks it done and cancels the wait.
template <typename Waitable>
struct OneShotWait final : PendingWait {
    std::mutex mutex;
    std::optional<Waitable> waitable;
    std::atomic<bool> done{false};

    void release() override {
        done.store(true);
        std::lock_guard lock(mutex);
        waitable.reset();
    }

    // Emplaces the waitable under the lock and starts its wait through start(waitable, handler).
    template <typename Start, typename... Args>
    static Cancelable arm(PendingWaits& waits, const boost::asio::any_io_executor& executor,
                          std::function<void()> action, Start start, Args&&... args) {
        auto entry = std::make_shared<OneShotWait>();
        {
            std::lock_guard lock(entry->mutex);
            entry->waitable.emplace(std::forward<Args>(args)...);
            start(*entry->waitable,
                  [entry, executor, action = std::move(action)](const boost::system::error_code& ec) mutable {
                      if (ec || entry->done.load()) return;
                      boost::asio::post(executor, [entry, action = std::move(action)] {
                          if (entry->done.exchange(true)) return;
                          action();
                      });
                  });
        }
        waits.add(entry);
        return Cancelable([entry] {
            entry->done.store(true);
            std::lock_guard lock(entry->mutex);
            if (entry->waitable) entry->waitable->cancel();
        });
    }
};

// Timers on the machine's monotonic clock (steady_clock is CLOCK_MONOTONIC,
// which, like uptime, stops while the machine sleeps).
class RealTimers final : public TimerService {
public:
    explicit RealTimers(boost::asio::io_context& io) : io_(io) {}

    Cancelable schedule(const boost::asio::any_io_executor& executor, double delaySeconds,
                        std::function<void()> action) override {
        const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(delaySeconds > 0 ? delaySeconds : 0));
        return OneShotWait<boost::asio::steady_timer>::arm(
            waits_, executor, std::move(action), [](auto& timer, auto handler) { timer.async_wait(std::move(handler)); }, io_,
            delay);
    }

    // A timer on CLOCK_BOOTTIME (a timerfd): steady_clock's timers would not
    // count the time the machine sleeps.
    Cancelable scheduleContinuous(const boost::asio::any_io_executor& executor, double delaySeconds,
                                  std::function<void()> action) override {
        const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) throw fileError(errno, "Cannot create a continuous-clock timer");
        // A zero it_value would disarm the timer: the shortest delay is 1 ns.
        const double delay = delaySeconds > 1e-9 ? delaySeconds : 1e-9;
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(delay);
        spec.it_value.tv_nsec = static_cast<long>((delay - static_cast<double>(spec.it_value.tv_sec)) * 1e9);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
            const int error = errno;
            ::close(fd);
            throw fileError(error, "Cannot set a continuous-clock timer");
        }
        return OneShotWait<boost::asio::posix::stream_descriptor>::arm(
            waits_, executor, std::move(action),
            [](auto& descriptor, auto handler) {
                descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read, std::move(handler));
            },
            io_, fd);
    }

    double uptime() const override { return Clock::system()->uptime(); }

    // Called when the io_context's threads have ended and before it goes.
    void releaseWaits() { waits_.releaseAll(); }

private:
    boost::asio::io_context& io_;
    PendingWaits waits_;
};

// The type of the exception being handled, readable. Call inside a catch.
std::string currentExceptionType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : type->name();
    std::free(readable);
    return name;
}

}  // namespace

struct Runtime::Guard {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> streamWork;
};

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads))),
      clock_(Clock::system()),
      timers_(std::make_shared<RealTimers>(*io_)) {
    startThreads(threads);
}

Runtime::Runtime(unsigned threads, std::shared_ptr<VirtualTime> time)
    : io_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads))), clock_(time), timers_(time) {
    startThreads(threads);
}

void Runtime::startThreads(unsigned threads) {
    guard_ = std::make_unique<Guard>(Guard{boost::asio::make_work_guard(*io_), std::nullopt});
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] { runThread(*io_, "runtime thread " + std::to_string(i + 1)); });
    }
}

Runtime::~Runtime() {
    stop();
    // Before the io_context goes: a virtual timer still holding one of its
    // strands would reach freed memory when it fires or is dropped, whoever
    // keeps the virtual time longer.
    if (auto time = std::dynamic_pointer_cast<VirtualTime>(timers_)) {
        time->dropTimersOf(*io_);
        if (streamIo_) time->dropTimersOf(*streamIo_);
    } else if (auto real = std::dynamic_pointer_cast<RealTimers>(timers_)) {
        real->releaseWaits();
    }
}

boost::asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

boost::asio::io_context& Runtime::streamIo() {
    std::lock_guard lock(streamMutex_);
    if (!streamIo_) {
        // One thread: the scheduler then keeps every completion on it.
        streamIo_ = std::make_unique<boost::asio::io_context>(1);
        if (!stopped_) {
            guard_->streamWork.emplace(boost::asio::make_work_guard(*streamIo_));
            streamThread_ = std::thread([this] { runThread(*streamIo_, "runtime stream thread"); });
        }
    }
    return *streamIo_;
}

void Runtime::runThread(boost::asio::io_context& io, const std::string& origin) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "quillmere: %s ran out of memory in a handler; the program ends.\n", origin.c_str());
            std::fflush(stderr);
            std::abort();
        } catch (const Error& error) {
            reportFailure({origin, currentExceptionType(),
                           error.domain() + " " + std::to_string(error.code()) + ": " + error.text()});
        } catch (const std::exception& error) {
            reportFailure({origin, currentExceptionType(), error.what()});
        } catch (...) {
            reportFailure({origin, currentExceptionType(), ""});
        }
        // io_context::run may be called again after a handler threw: the
        // queue and the other threads were not disturbed.
    }
}

void Runtime::reportFailure(const HandlerFailure& failure) {
    std::function<void(const HandlerFailure&)> report;
    {
        std::lock_guard lock(reportMutex_);
        report = report_;
    }
    if (report) {
        report(failure);
        return;
    }
    std::fprintf(stderr, "quillmere: %s: a handler ended with %s: %s; the runtime goes on.\n", failure.origin.c_str(),
                 failure.type.c_str(), failure.text.c_str());
}

void Runtime::setFailureReport(std::function<void(const HandlerFailure&)> report) {
    std::lock_guard lock(reportMutex_);
    report_ = std::move(report);
}

void Runtime::stop() {
    std::thread streamThread;
    {
        std::lock_guard lock(streamMutex_);
        stopped_ = true;
        if (guard_) {
            guard_->work.reset();
            guard_->streamWork.reset();
            guard_.reset();
        }
        if (streamIo_) streamIo_->stop();
        streamThread = std::move(streamThread_);
    }
    io_->stop();
    for (auto& thread : threads_) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
    threads_.clear();
    if (streamThread.joinable()) {
        if (streamThread.get_id() != std::this_thread::get_id()) {
            streamThread.join();
        } else {
            streamThread.detach();
        }
    }
}

}  // namespace qm
