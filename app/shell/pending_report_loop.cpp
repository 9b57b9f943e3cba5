/*
 * Repeats an upload attempt in one cancellable task, with a fixed sleep after each pass.
 */
#include "app/shell/pending_report_loop.hpp"

#include "platform/runtime/timer_service.hpp"

namespace qm {

PendingReportLoop::PendingReportLoop(QtExecutor executor, TimerService& timers, AccessToken accessToken, Submit submit)
    : executor_(std::move(executor)),
      timers_(timers),
      accessToken_(std::move(accessToken)),
      submit_(std::move(submit)) {}

PendingReportLoop::~PendingReportLoop() { stop(); }

void PendingReportLoop::start() {
    // A task that has finished does not count as running, so the loop can be started again after a
    // stop.
    if (running()) return;
    // Its end is a cancellation or nothing: the task reports neither.
    task_ = ModelTask::spawn(executor_, run(timers_, accessToken_, submit_));
}

void PendingReportLoop::stop() {
    if (task_) task_.cancel();
}

boost::asio::awaitable<void> PendingReportLoop::run(TimerService& timers, AccessToken accessToken, Submit submit) {
    for (;;) {
        // Checked before the token is read, so a cancelled loop begins no further upload.
        if (co_await taskCancelled()) co_return;
        if (auto token = accessToken()) co_await submit(std::move(*token));
        co_await sleepContinuously(timers, periodSeconds);
    }
}

}  // namespace qm
