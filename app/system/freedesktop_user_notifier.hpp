#pragma once

// Notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "app/system/user_notifier.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

class NotificationPermission;

// The permission is the user's own answer (NotificationPermission); without
// it a request that falls due is dropped, as the platform drops it. A
// scheduled request waits on a timer of the app's (the continuous clock, so
// a sleeping machine does not delay it) and is sent as one Notify call when
// it falls due, with a sound and a default action; pending requests end with
// the notifier: unlike the platform's, they do not outlive the app.
//
// A click is the service's ActionInvoked signal for a notification this
// notifier showed (the signal reaches every program on the bus, so ids it did
// not get from its own Notify calls are ignored); the notification's request
// and user information go to the response handler. What the service answers
// is checked: a reply or signal of another shape is dropped, and a service
// that is missing or fails is reported once on standard error, never to the
// user; the app goes on either way.
class FreedesktopUserNotifier final : public QObject, public UserNotifier {
    Q_OBJECT

public:
    FreedesktopUserNotifier(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                            std::shared_ptr<NotificationPermission> permission,
                            QDBusConnection bus = QDBusConnection::sessionBus(),
                            std::string applicationName = "Квиллмир");
    ~FreedesktopUserNotifier() override;

    boost::asio::awaitable<NotificationAuthorization> authorizationStatus() override;
    boost::asio::awaitable<bool> requestAuthorization() override;
    void openSettings() override;
    void add(NotificationRequest request) override;
    void removePending(const std::string& identifier) override;
    void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;

    // How many shown notifications are remembered for their clicks; the
    // oldest is forgotten first.
    static constexpr std::size_t rememberedLimit = 64;

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void show(const NotificationRequest& request);
    void remember(uint id, NotificationResponse response);
    void reportOnce(const QString& problem);

    boost::asio::any_io_executor mainExecutor_;
    TimerService& timers_;
    std::shared_ptr<NotificationPermission> permission_;
    QDBusConnection bus_;
    std::string applicationName_;
    std::map<std::string, Cancelable> pending_;
    std::map<uint, NotificationResponse> shown_;
    std::deque<uint> shownOrder_;
    std::function<void(const NotificationResponse&)> responseHandler_;
    bool reported_ = false;
};

}  // namespace qm
