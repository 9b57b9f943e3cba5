#pragma once

// The upload of a pending support report while the main window's content is
// shown: a pass at once, then one every 20 seconds on the continuous clock,
// each reading the access afresh, so a sign-in or sign-out counts from the
// next pass.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"

namespace qm {

class TimerService;

// Lives on the Qt thread; its task runs there, and the timers outlive it. The upload reports no failure
// to the loop: a report that could not go stays pending for a later pass.
class PendingReportLoop {
public:
    static constexpr double periodSeconds = 20;

    // The token of the access the model holds now, if any.
    using AccessToken = std::function<std::optional<std::string>()>;
    // Uploads the pending report of this token's owner, if any (never throws).
    using Submit = std::function<boost::asio::awaitable<bool>(std::string token)>;

    PendingReportLoop(QtExecutor executor, TimerService& timers, AccessToken accessToken, Submit submit);
    // Ends the loop.
    ~PendingReportLoop();
    PendingReportLoop(const PendingReportLoop&) = delete;
    PendingReportLoop& operator=(const PendingReportLoop&) = delete;

    // Starts the loop unless it runs.
    void start();
    // Ends the loop at its next suspension (an upload under way finishes).
    void stop();
    bool running() const noexcept { return task_ && !task_.finished(); }

private:
    // Takes copies of what it uses: a loop cancelled while it uploads resumes
    // after this object may be gone.
    static boost::asio::awaitable<void> run(TimerService& timers, AccessToken accessToken, Submit submit);

    QtExecutor executor_;
    TimerService& timers_;
    AccessToken accessToken_;
    Submit submit_;
    ModelTask task_;
};

}  // namespace qm
