/*
 * Runs posted, delayed and repeating work on one Asio strand. Posts go straight to the strand;
 * delayed work first waits in the timer service, which is handed that strand to run it on, so the
 * two kinds never overlap. The state keeps a plain pointer to the service, so the runtime must
 * outlive the use of the queue.
 */
#include "platform/runtime/serial_queue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/runtime/runtime.hpp"

namespace qm {

SerialQueue::SerialQueue(Runtime& runtime, std::string label)
    : SerialQueue(boost::asio::make_strand(runtime.io()), runtime.timers(), std::move(label)) {}

SerialQueue::SerialQueue(boost::asio::any_io_executor strand, TimerService& timers, std::string label)
    : state_(std::make_shared<State>(State{std::move(label), std::move(strand), &timers})) {}

SerialQueue SerialQueue::forStreams(Runtime& runtime, std::string label) {
    return SerialQueue(boost::asio::make_strand(runtime.streamIo()), runtime.timers(), std::move(label));
}

void SerialQueue::post(std::function<void()> work) const { boost::asio::post(state_->strand, std::move(work)); }

Cancelable SerialQueue::postAfter(double delaySeconds, std::function<void()> work) const {
    return state_->timers->schedule(state_->strand, delaySeconds, std::move(work));
}

Cancelable SerialQueue::repeating(double firstSeconds, double intervalSeconds, std::function<void()> work,
                                  double /*leewaySeconds*/) const {
    return state_->timers->repeating(state_->strand, firstSeconds, intervalSeconds, std::move(work));
}

bool SerialQueue::isCurrent() const noexcept {
    // target() matches the exact stored type and gives null for any other; the public constructor
    // and forStreams() both store this one.
    const auto* strand = state_->strand.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
    return strand != nullptr && strand->running_in_this_thread();
}

}  // namespace qm
