// The executor that runs Asio work, and resumes coroutines, on the Qt thread.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace qm {

class QtExecutor;

// The execution context of the Qt thread: work handed to its executors runs
// as a queued call on the thread that created the context, whose Qt event
// loop must be running. The app's main creates one on the main thread (the
// main actor) and destroys it there after the last task that uses it; work
// still queued then, or handed over later, is dropped unrun.
class QtExecutionContext : public boost::asio::execution_context {
public:
    QtExecutionContext() : receiver_(std::make_unique<QObject>()) {}
    ~QtExecutionContext() {
        closed_ = true;
        receiver_.reset();
    }
    QtExecutionContext(const QtExecutionContext&) = delete;
    QtExecutionContext& operator=(const QtExecutionContext&) = delete;

    QtExecutor get_executor() noexcept;

private:
    friend class QtExecutor;
    std::unique_ptr<QObject> receiver_;
    std::atomic<bool> closed_ = false;
};

// A standard Asio executor over a QtExecutionContext; it converts to
// boost::asio::any_io_executor. It never runs work inside execute(): every
// piece is queued to the Qt event loop, also when execute() is called on the
// Qt thread, so a coroutine spawned on it resumes on the Qt thread after each
// co_await, whichever thread completed the operation it awaited.
//
// An executor bound to an owner (boundTo) drops its work once the owner is
// destroyed: a model's coroutine is then never resumed into a model that is
// gone; its frames are destroyed without running further. Copies may be used
// from any thread; the owner is only looked at on the Qt thread.
class QtExecutor {
public:
    explicit QtExecutor(QtExecutionContext& context) noexcept : context_(&context) {}

    // This executor, with its work dropped once `owner` is destroyed. Call it
    // on the Qt thread, where `owner` lives.
    QtExecutor boundTo(QObject* owner) const {
        QtExecutor bound(*context_);
        bound.owner_ = owner;
        bound.bound_ = true;
        return bound;
    }

    QtExecutionContext& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    QtExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& work) const {
        if (context_->closed_) return;
        // Qt may copy a queued functor; Asio's handlers are move-only, so the
        // work travels in a shared box.
        auto box = std::make_shared<std::decay_t<Function>>(std::forward<Function>(work));
        QMetaObject::invokeMethod(
            context_->receiver_.get(),
            [box, owner = owner_, bound = bound_] {
                if (bound && !owner) return;
                std::move(*box)();
            },
            Qt::QueuedConnection);
    }

    friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept {
        return a.context_ == b.context_ && a.bound_ == b.bound_ && a.owner_ == b.owner_;
    }
    friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return !(a == b); }

private:
    QtExecutionContext* context_;
    QPointer<QObject> owner_;
    bool bound_ = false;
};

inline QtExecutor QtExecutionContext::get_executor() noexcept { return QtExecutor(*this); }

}  // namespace qm
