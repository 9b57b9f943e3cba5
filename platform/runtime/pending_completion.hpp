#pragma once

// How work that finishes through a callback becomes an Asio asynchronous
// operation (co_await, or any other completion token): one initiating
// function over a type-erased completion handler, and the waiter that holds
// that handler until the work answers.
//
//     boost::asio::awaitable<Reply> Client::ask(Request request) {
//         auto start = [this, request](std::shared_ptr<PendingCompletion<ReplySignature>> waiter) {
//             waiter->onCancel([this] { abandon(); });   // before the work can answer
//             submit(request, [waiter](std::exception_ptr error, Reply reply) {
//                 waiter->complete(error, std::move(reply));
//             });
//         };
//         co_return co_await initiatePending<ReplySignature>(std::move(start), boost::asio::use_awaitable);
//     }
//
// (The start function is a named local: GCC 12 destroys a lambda temporary
// written inside a co_await expression twice.)

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>

namespace qm {

template <class Signature>
class PendingCompletion;

// The handler of one waiting operation. complete() may be called from any
// thread and counts once; the handler then runs on its own executor (a
// coroutine resumes where it runs), never inside complete(), with its
// cancellation slot cleared first.
template <class... Args>
class PendingCompletion<void(Args...)> : public std::enable_shared_from_this<PendingCompletion<void(Args...)>> {
public:
    using Signature = void(Args...);

    explicit PendingCompletion(boost::asio::any_completion_handler<Signature> handler)
        : handler_(std::move(handler)), slot_(boost::asio::get_associated_cancellation_slot(handler_)) {}

    // Runs `cancel` when the waiting operation is cancelled (a time-out
    // written as `||`, a cancelled task) before it completed. It is called
    // where the cancellation is emitted and must end the work, which then
    // completes the waiter (or completes it itself). Call it before the work
    // can complete; without it the operation cannot be cancelled.
    //
    // The slot holds the waiter weakly: it belongs to the caller's state
    // (a task's), which the handler's frames hold. Only the work and the
    // posted completion own the waiter, so an operation whose work or
    // completion is dropped (its executor ended) takes the frames with it.
    // `cancel` must hold the waiter weakly too, for the same reason.
    void onCancel(std::function<void()> cancel) {
        if (!slot_.is_connected()) return;
        slot_.assign([weak = this->weak_from_this(), cancel = std::move(cancel)](boost::asio::cancellation_type) {
            const auto self = weak.lock();
            if (self && !self->done_.load()) cancel();
        });
    }

    // The operation's result; later calls do nothing.
    void complete(Args... args) {
        if (done_.exchange(true)) return;
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                            boost::asio::execution::blocking.never);
        executor.execute([self = this->shared_from_this(), ... args = std::move(args)]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            auto handler = std::move(self->handler_);
            std::move(handler)(std::move(args)...);
        });
    }

    bool completed() const noexcept { return done_.load(); }

private:
    boost::asio::any_completion_handler<Signature> handler_;
    boost::asio::cancellation_slot slot_;
    std::atomic<bool> done_{false};
};

// Starts `start` with the waiter of the operation `token` asks for.
template <class Signature, class CompletionToken>
auto initiatePending(std::function<void(std::shared_ptr<PendingCompletion<Signature>>)> start,
                     CompletionToken&& token) {
    auto initiation = [](auto handler, std::function<void(std::shared_ptr<PendingCompletion<Signature>>)> begin) {
        begin(std::make_shared<PendingCompletion<Signature>>(
            boost::asio::any_completion_handler<Signature>(std::move(handler))));
    };
    return boost::asio::async_initiate<CompletionToken, Signature>(std::move(initiation), token, std::move(start));
}

}  // namespace qm
