// The executor that runs Asio work, and resumes coroutines, on the Qt thread.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#if defined(__SANITIZE_THREAD__)
#define QM_QT_EXECUTOR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_QT_EXECUTOR_TSAN 1
#endif
#endif
#ifdef QM_QT_EXECUTOR_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace qm {

class QtExecutor;

namespace qt_executor_detail {

// Work crosses to the Qt thread in a posted event, under the lock of Qt's
// event queue. Qt is not built with ThreadSanitizer, so that lock is unseen
// there and every handover would look like a race: the event is marked as
// handed over once it is whole, and as taken over before the Qt thread looks
// at it. Without ThreadSanitizer both do nothing.
inline void markHandedOver(const void* event) noexcept {
#ifdef QM_QT_EXECUTOR_TSAN
    __tsan_release(const_cast<void*>(event));
#else
    (void)event;
#endif
}

inline void markTakenOver(const void* event) noexcept {
#ifdef QM_QT_EXECUTOR_TSAN
    __tsan_acquire(const_cast<void*>(event));
#else
    (void)event;
#endif
}

// One piece of work queued to the Qt thread.
class WorkEvent : public QEvent {
public:
    static QEvent::Type workType() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    WorkEvent() : QEvent(workType()) {}
    WorkEvent(const WorkEvent&) = delete;
    WorkEvent& operator=(const WorkEvent&) = delete;

    virtual void run() = 0;
};

// The Qt thread's end of the queue.
class WorkReceiver : public QObject {
public:
    bool event(QEvent* event) override {
        // Before its type is read: the type was written by the thread that
        // posted it.
        markTakenOver(event);
        if (event->type() != WorkEvent::workType()) return QObject::event(event);
        static_cast<WorkEvent*>(event)->run();
        return true;
    }
};

class SharedContext;

// An executor's work with what it is bound to. Work never run (its context
// went first) is destroyed with the event, on the Qt thread. It holds the
// context's services until it is gone: the work may hold a strand, whose end
// reaches into them.
template <class Function>
class BoundWork final : public WorkEvent {
public:
    BoundWork(std::shared_ptr<SharedContext> context, Function work, QPointer<QObject> owner, bool bound)
        : context_(std::move(context)), work_(std::move(work)), owner_(std::move(owner)), bound_(bound) {}
    ~BoundWork() override { markTakenOver(this); }

    void run() override {
        if (bound_ && !owner_) return;
        std::move(work_)();
    }

private:
    // First, so it is destroyed last.
    std::shared_ptr<SharedContext> context_;
    Function work_;
    QPointer<QObject> owner_;
    bool bound_;
};

// What the executors share: Asio's services (a strand's among them) and the
// way to the Qt thread. It lives as long as the last executor or queued work
// that uses it, so a strand over the main actor that outlives the actor ends
// cleanly. Once closed, work handed over is dropped unrun.
class SharedContext final : public boost::asio::execution_context {
public:
    explicit SharedContext(QObject* receiver) : receiver_(receiver) {}

    // Queues the event to the Qt thread, or destroys it when the context is
    // closed. The lock keeps the receiver alive while the event is posted.
    void post(WorkEvent* event) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_ != nullptr) {
                markHandedOver(event);
                QCoreApplication::postEvent(receiver_, event);
                return;
            }
        }
        delete event;
    }

    // Called on the Qt thread before the receiver (and with it every queued
    // event) is destroyed. The services then end as any context's do when it
    // goes: a virtual clock drops the timers that would run here, a strand
    // takes no more work. Their objects stay until the last executor goes.
    void close() {
        {
            std::lock_guard lock(mutex_);
            receiver_ = nullptr;
        }
        shutdown();
    }

private:
    std::mutex mutex_;
    QObject* receiver_;
};

}  // namespace qt_executor_detail

// The execution context of the Qt thread: work handed to its executors runs
// as a queued call on the thread that created the context, whose Qt event
// loop must be running. The app's main creates one on the main thread (the
// main actor) and destroys it there after the last task that uses it; work
// still queued then, or handed over later, is dropped unrun.
class QtExecutionContext {
public:
    QtExecutionContext()
        : receiver_(std::make_unique<qt_executor_detail::WorkReceiver>()),
          shared_(std::make_shared<qt_executor_detail::SharedContext>(receiver_.get())) {}
    ~QtExecutionContext() {
        shared_->close();
        receiver_.reset();
    }
    QtExecutionContext(const QtExecutionContext&) = delete;
    QtExecutionContext& operator=(const QtExecutionContext&) = delete;

    QtExecutor get_executor() const noexcept;

private:
    std::unique_ptr<qt_executor_detail::WorkReceiver> receiver_;
    std::shared_ptr<qt_executor_detail::SharedContext> shared_;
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
    explicit QtExecutor(std::shared_ptr<qt_executor_detail::SharedContext> context) noexcept
        : context_(std::move(context)) {}

    // This executor, with its work dropped once `owner` is destroyed. Call it
    // on the Qt thread, where `owner` lives.
    QtExecutor boundTo(QObject* owner) const {
        QtExecutor bound(context_);
        bound.owner_ = owner;
        bound.bound_ = true;
        return bound;
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    QtExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& work) const {
        context_->post(new qt_executor_detail::BoundWork<std::decay_t<Function>>(
            context_, std::forward<Function>(work), owner_, bound_));
    }

    friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept {
        return a.context_ == b.context_ && a.bound_ == b.bound_ && a.owner_ == b.owner_;
    }
    friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return !(a == b); }

private:
    std::shared_ptr<qt_executor_detail::SharedContext> context_;
    QPointer<QObject> owner_;
    bool bound_ = false;
};

inline QtExecutor QtExecutionContext::get_executor() const noexcept { return QtExecutor(shared_); }

}  // namespace qm

#undef QM_QT_EXECUTOR_TSAN
