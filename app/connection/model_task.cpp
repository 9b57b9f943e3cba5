#include "app/connection/model_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/core/error.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {
namespace asio = boost::asio;

struct ModelTask::State {
    asio::cancellation_signal signal;
    bool cancelled = false;
    bool finished = false;
    // The body has returned or thrown; its end is still on its way to the
    // completion handler. A cancellation then has nothing left to stop, and
    // emitting it would hand Asio a step that may run after the task's state
    // is gone.
    bool bodyEnded = false;
};

namespace {

asio::awaitable<void> guarded(std::shared_ptr<ModelTask::State> state, asio::awaitable<void> body) {
    // Awaits after a cancellation then report our cancellation error from the
    // operation itself instead of Asio's.
    co_await asio::this_coro::throw_if_cancelled(false);
    struct MarkEnded {
        ModelTask::State& state;
        ~MarkEnded() { state.bodyEnded = true; }
    } ended{*state};
    // A task cancelled before it began does not run.
    if (state->cancelled) throw cancelledError();
    co_await std::move(body);
}

}  // namespace

ModelTask ModelTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                           std::function<void(std::exception_ptr)> ended) {
    ModelTask task;
    task.state_ = std::make_shared<State>();
    auto state = task.state_;
    asio::co_spawn(executor, guarded(state, std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state, ended = std::move(ended)](std::exception_ptr failure) {
                                                    state->finished = true;
                                                    if (ended) ended(failure);
                                                }));
    return task;
}

void ModelTask::cancel() const {
    if (!state_ || state_->finished || state_->bodyEnded || state_->cancelled) return;
    state_->cancelled = true;
    state_->signal.emit(asio::cancellation_type::terminal);
}

bool ModelTask::cancelled() const noexcept { return state_ && state_->cancelled; }
bool ModelTask::finished() const noexcept { return state_ && state_->finished; }

asio::awaitable<void> sleepContinuously(TimerService& timers, double seconds) {
    // A task cancelled before it sleeps does not sleep.
    co_await throwIfTaskCancelled();
    co_await sleepForContinuous(timers, seconds);
}

asio::awaitable<bool> taskCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> throwIfTaskCancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw cancelledError();
}

bool isCancellationFailure(const std::exception_ptr& failure) noexcept {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.isCancellation();
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string failureText(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.text();
    } catch (const std::exception& error) {
        return error.what();
    }
}

}  // namespace qm
