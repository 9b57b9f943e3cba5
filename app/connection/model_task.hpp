#pragma once

// The handle of a task the connection model starts: a coroutine spawned on
// the Qt executor with a cancellation slot of its own.

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qm {

// Handles compare by identity: two handles are equal only when they are the
// same task, which is how a task that ends tells whether a field still holds
// its own handle or a newer one. Cancelling asks the task to stop at its next
// suspension (its awaits end with cancelledError()); cancel on the Qt thread.
class ModelTask {
public:
    ModelTask() = default;

    // Starts `body` on `executor`; `ended` runs there when the body has ended
    // (with its exception, none when it returned). A cancelled task's
    // operations do not throw Asio's own error: only ours.
    static ModelTask spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body,
                           std::function<void(std::exception_ptr)> ended = {});

    void cancel() const;
    bool cancelled() const noexcept;
    bool finished() const noexcept;

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }
    friend bool operator==(const ModelTask& a, const ModelTask& b) noexcept { return a.state_ == b.state_; }

    struct State;

private:
    std::shared_ptr<State> state_;
};

class TimerService;

// Suspends the task for `seconds` on the continuous clock (which counts the
// time the machine sleeps). Cancelling the task ends the wait at once with
// cancelledError().
boost::asio::awaitable<void> sleepContinuously(TimerService& timers, double seconds);

// Whether the running task has been cancelled (never throws).
boost::asio::awaitable<bool> taskCancelled();
// Throws cancelledError() when the running task has been cancelled.
boost::asio::awaitable<void> throwIfTaskCancelled();
// True for a failure that means cancellation (ours or Asio's own).
bool isCancellationFailure(const std::exception_ptr& failure) noexcept;
// The text a failure shows the user: an Error's text, else what() of the exception.
std::string failureText(const std::exception_ptr& failure);

}  // namespace qm
