#pragma once

// Notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).

#include <map>
#include <string>

#include <QDBusConnection>

#include <boost/asio/any_io_executor.hpp>

#include "app/system/user_notifier.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

// Authorised when the service answers; a scheduled request waits on a timer
// of the app's (the continuous clock, so a sleeping machine does not delay
// it) and is sent as one Notify call when it falls due. Pending requests end
// with the notifier: unlike the platform's, they do not outlive the app.
class FreedesktopUserNotifier final : public UserNotifier {
public:
    FreedesktopUserNotifier(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                            QDBusConnection bus = QDBusConnection::sessionBus(),
                            std::string applicationName = "Квиллмир");
    ~FreedesktopUserNotifier() override;

    boost::asio::awaitable<NotificationAuthorization> authorizationStatus() override;
    void add(NotificationRequest request) override;
    void removePending(const std::string& identifier) override;

private:
    void show(const NotificationRequest& request);

    boost::asio::any_io_executor mainExecutor_;
    TimerService& timers_;
    QDBusConnection bus_;
    std::string applicationName_;
    std::map<std::string, Cancelable> pending_;
};

}  // namespace qm
