#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

// An exception that escaped a handler run by the runtime.
struct HandlerFailure {
    std::string origin;  // which runtime thread ran the handler: "runtime thread 1"
    std::string type;    // the exception's type, as the compiler names it
    std::string text;    // its message (for a qm::Error: domain, code and text)
};

// The core's event loop: one io_context driven by a small thread pool, with
// the clock and timer service every component takes its time from.
//
// Handlers catch what they can handle; an exception that still escapes one is
// a fault of that handler, and the runtime's policy for it is the same for
// every handler (a posted function, a completion, a timer's action):
//   - it is reported with its origin, type and message (to standard error
//     unless a report is set) and the thread goes on running the other
//     handlers: the failed handler's own work is lost, the rest is intact;
//   - memory exhaustion (std::bad_alloc) is not survivable: the process ends
//     at once with a message on standard error saying so.
// So no exception ever leaves a runtime thread and ends the process without
// a word.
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
    // The loop of busy streams: an io_context of its own, run by one thread
    // of its own, started on first use. On the shared loop every completion
    // hands the reactor over to the other thread (a wake-up and a switch for
    // each read and write of a stream); on a loop of one thread a completion
    // runs where its socket was read, as a program of one thread would. For
    // queues whose work is mostly one stream's reads and writes (the
    // tunnel's transport); everything else stays on io().
    boost::asio::io_context& streamIo();
    boost::asio::any_io_executor executor() const;
    const Clock& clock() const noexcept { return *clock_; }
    std::shared_ptr<const Clock> sharedClock() const noexcept { return clock_; }
    TimerService& timers() noexcept { return *timers_; }

    // Stops the threads; pending work is dropped. Called by the destructor.
    void stop();

    // Where escaped exceptions are reported instead of standard error. Any
    // thread; the report is called on the runtime thread that ran the handler.
    void setFailureReport(std::function<void(const HandlerFailure&)> report);

private:
    // Keeps the shared loop alive and starts its threads.
    void startThreads(unsigned threads);
    void runThread(boost::asio::io_context& io, const std::string& origin);
    void reportFailure(const HandlerFailure& failure);

    std::mutex reportMutex_;
    std::function<void(const HandlerFailure&)> report_;
    // Made before io_ and gone after it: handlers of io_ that are dropped
    // with it may still post to a queue of the stream loop.
    std::mutex streamMutex_;
    std::unique_ptr<boost::asio::io_context> streamIo_;
    std::thread streamThread_;
    bool stopped_ = false;
    std::unique_ptr<boost::asio::io_context> io_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<TimerService> timers_;
    std::vector<std::thread> threads_;
    struct Guard;
    std::unique_ptr<Guard> guard_;
};

}  // namespace qm
