#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/timer_service.hpp"

namespace qm {

class Runtime;

// A serial queue: work posted from any thread runs one piece at a time, in
// order, on the runtime's threads (an Asio strand). Delayed and repeating work
// runs on the runtime's timer service, so tests can drive it in virtual time.
// Copies share the same queue.
class SerialQueue {
public:
    SerialQueue(Runtime& runtime, std::string label);
    // A queue on the runtime's loop of busy streams (Runtime::streamIo): for
    // work that is mostly one stream's reads and writes.
    static SerialQueue forStreams(Runtime& runtime, std::string label);

    const std::string& label() const noexcept { return state_->label; }
    // The strand, for coroutines and Asio objects that belong to this queue.
    const boost::asio::any_io_executor& executor() const noexcept { return state_->strand; }
    TimerService& timers() const noexcept { return *state_->timers; }

    void post(std::function<void()> work) const;
    // Runs `work` after `delaySeconds` unless the handle is cancelled first.
    Cancelable postAfter(double delaySeconds, std::function<void()> work) const;
    // Runs `work` after `firstSeconds` and then every `intervalSeconds`. The
    // leeway is a hint; work never runs early.
    Cancelable repeating(double firstSeconds, double intervalSeconds, std::function<void()> work,
                         double leewaySeconds = 0) const;
    // True when called from work running on this queue.
    bool isCurrent() const noexcept;

private:
    SerialQueue(boost::asio::any_io_executor strand, TimerService& timers, std::string label);

    struct State {
        std::string label;
        boost::asio::any_io_executor strand;
        TimerService* timers;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qm
