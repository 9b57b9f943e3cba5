#pragma once

// One result that any number of coroutines wait for: work that callers share
// (a probe race, a directory fetch) finishes it once, and every waiter,
// earlier or later, resumes on its own executor with it.

#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>

#include "platform/core/error.hpp"

namespace qm {

template <class T>
class SharedOutcome {
public:
    using Signature = void(std::exception_ptr, T);

    // Sets the outcome and resumes every waiter; only the first call counts.
    void finish(std::exception_ptr error, T value) {
        std::vector<boost::asio::any_completion_handler<Signature>> waiting;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            error_ = std::move(error);
            value_ = std::move(value);
            waiting.swap(waiters_);
        }
        for (auto& handler : waiting) resume(std::move(handler));
    }

    // Completes with the outcome (at once when it is already there). The wait
    // cannot be cancelled: the work belongs to none of its waiters.
    template <class CompletionToken>
    auto asyncWait(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, Signature>(Initiation{this}, token);
    }

    std::size_t waiters() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    struct Initiation {
        SharedOutcome* outcome;
        template <class Handler>
        void operator()(Handler&& handler) const {
            outcome->wait(boost::asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
        }
    };

    void wait(boost::asio::any_completion_handler<Signature> handler) {
        {
            std::lock_guard lock(mutex_);
            if (!done_) {
                waiters_.push_back(std::move(handler));
                return;
            }
        }
        resume(std::move(handler));
    }

    // Posted, never run inline: finish() may be called from inside the work.
    // Each waiter gets its own copy of the error and of the value, so nothing
    // is shared between the threads that handle them.
    void resume(boost::asio::any_completion_handler<Signature> handler) {
        std::exception_ptr error;
        T value;
        {
            std::lock_guard lock(mutex_);
            error = ownCopy(error_);
            value = value_;
        }
        auto executor =
            boost::asio::prefer(boost::asio::get_associated_executor(handler), boost::asio::execution::blocking.never);
        executor.execute([handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
        });
    }

    static std::exception_ptr ownCopy(const std::exception_ptr& error) {
        if (!error) return nullptr;
        try {
            std::rethrow_exception(error);
        } catch (const Error& e) {
            return std::make_exception_ptr(e);
        } catch (...) {
            return std::current_exception();
        }
    }

    mutable std::mutex mutex_;
    bool done_ = false;
    std::exception_ptr error_;
    T value_{};
    std::vector<boost::asio::any_completion_handler<Signature>> waiters_;
};

}  // namespace qm
