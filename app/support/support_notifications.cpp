#include "app/support/support_notifications.hpp"

#include "app/support/support_records.hpp"
#include "app/system/user_notifier.hpp"

namespace qm {

namespace asio = boost::asio;

SupportNotifications::SupportNotifications(PimAPI api, QtExecutor executor, TimerService& timers,
                                           std::shared_ptr<UserNotifier> notifier, Gates gates, QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      executor_(executor.boundTo(this)),
      timers_(timers),
      notifier_(std::move(notifier)),
      gates_(std::move(gates)) {}

SupportNotifications::~SupportNotifications() { task_.cancel(); }

void SupportNotifications::setRunning(bool running) {
    if (running_ == running) return;
    running_ = running;
    emit runningChanged();
}

bool SupportNotifications::gatesOpen() const {
    const auto holds = [](const std::function<bool()>& gate, bool otherwise) { return gate ? gate() : otherwise; };
    return !holds(gates_.pushRegistered, false) && holds(gates_.consented, false) && !holds(gates_.chatShown, false) &&
           holds(gates_.accessStored, false);
}

asio::awaitable<void> SupportNotifications::run() {
    if (running_) co_return;
    setRunning(true);
    // Ids notified by this loop only: a new loop notifies them again.
    std::string lastNotified;
    while (true) {
        if (co_await taskCancelled()) break;
        if (gatesOpen()) {
            std::optional<SupportUnread> unread;
            try {
                unread = co_await api_.request<std::optional<SupportUnread>>("support/unread", "GET");
            } catch (const Error&) {
                // Dropped: the next pass comes in 30 seconds (a cancellation
                // ends the loop at the sleep below).
            }
            if (unread && unread->count > 0 && unread->lastID != lastNotified) {
                NotificationRequest request;
                request.identifier = std::string(SupportNotificationTexts::identifierPrefix) + unread->lastID;
                request.title = SupportNotificationTexts::title;
                request.body = SupportNotificationTexts::body;
                if (notifier_) notifier_->add(std::move(request));
                lastNotified = unread->lastID;
            }
        }
        try {
            co_await sleepContinuously(timers_, periodSeconds);
        } catch (const Error&) {
            break;
        }
    }
    setRunning(false);
}

void SupportNotifications::start() {
    if (running_) return;
    task_ = ModelTask::spawn(executor_, run(), [](std::exception_ptr failure) {
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
}

void SupportNotifications::stop() { task_.cancel(); }

}  // namespace qm
