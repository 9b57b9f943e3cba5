/*
 * Turns scheduled requests into Notify calls and clicks back into responses. add() parks a request
 * on a timer in pending_; when it falls due, show() sends it, and the id in the service's reply
 * becomes the key under which remember() keeps the response in shown_. A click looks that id up,
 * and a close signal removes it. shownOrder_ holds the same ids as shown_, in order of arrival, so
 * the two must change together.
 */
#include "app/system/freedesktop_user_notifier.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

#include "app/system/notification_permission.hpp"

namespace qm {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// The action a click on the notification's body invokes.
const QString defaultAction = QStringLiteral("default");
// The freedesktop sound theme's name for a new message.
const QString sound = QStringLiteral("message-new-instant");

}  // namespace

FreedesktopUserNotifier::FreedesktopUserNotifier(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                                                 std::shared_ptr<NotificationPermission> permission,
                                                 QDBusConnection bus, std::string applicationName)
    : mainExecutor_(std::move(mainExecutor)),
      timers_(timers),
      permission_(std::move(permission)),
      bus_(std::move(bus)),
      applicationName_(std::move(applicationName)) {
    // Without a bus there is nothing to subscribe to; timers still run, and show() reports the
    // problem when a permitted request falls due.
    if (!bus_.isConnected()) return;
    // Signals of another signature do not match these slots and are dropped.
    bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

FreedesktopUserNotifier::~FreedesktopUserNotifier() {
    // The timer callbacks hold a plain pointer to this object, so they are cancelled before it
    // goes.
    for (auto& [identifier, timer] : pending_) timer.cancel();
    if (!bus_.isConnected()) return;
    bus_.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
    bus_.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
}

boost::asio::awaitable<NotificationAuthorization> FreedesktopUserNotifier::authorizationStatus() {
    co_return permission_->status();
}

boost::asio::awaitable<bool> FreedesktopUserNotifier::requestAuthorization() {
    const auto status = co_await permission_->request();
    // False covers a refusal and an unanswered question alike.
    co_return status == NotificationAuthorization::authorized;
}

void FreedesktopUserNotifier::openSettings() { permission_->openSettings(); }

void FreedesktopUserNotifier::add(NotificationRequest request) {
    // A request with the same identifier replaces the one still waiting; a notification already
    // shown is not touched.
    removePending(request.identifier);
    const double delay = request.delaySeconds;
    // Copied before the request is moved into the callback: the right side of the assignment is
    // evaluated first, so request.identifier would be read after the move.
    const std::string identifier = request.identifier;
    pending_[identifier] = timers_.scheduleContinuous(mainExecutor_, delay, [this, request = std::move(request)] {
        // The entry is dropped as the timer fires, so pending_ keeps only requests that are still
        // waiting.
        pending_.erase(request.identifier);
        show(request);
    });
}

void FreedesktopUserNotifier::removePending(const std::string& identifier) {
    auto it = pending_.find(identifier);
    if (it == pending_.end()) return;
    it->second.cancel();
    pending_.erase(it);
}

void FreedesktopUserNotifier::setResponseHandler(std::function<void(const NotificationResponse&)> handler) {
    responseHandler_ = std::move(handler);
}

void FreedesktopUserNotifier::show(const NotificationRequest& request) {
    // As on any system, nothing is shown without the user's permission.
    if (permission_->status() != NotificationAuthorization::authorized) return;
    if (!bus_.isConnected()) {
        reportOnce(QStringLiteral("no session bus"));
        return;
    }
    auto notify = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("sound-name"), sound);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("quillmere"));
    // The 0 asks for a new notification rather than replacing one, the empty string names no icon,
    // actions come as pairs of key and label, and -1 leaves the display time to the service.
    notify << QString::fromStdString(applicationName_) << 0u << QString() << QString::fromStdString(request.title)
           << QString::fromStdString(request.body) << QStringList{defaultAction, QStringLiteral("Открыть")} << hints
           << -1;
    // The call does not block the Qt thread. The watcher belongs to this object, so it goes with
    // the notifier if no reply has come by then.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(notify), this);
    NotificationResponse response{request.identifier, request.userInfo};
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, response = std::move(response)](QDBusPendingCallWatcher* finished) mutable {
                finished->deleteLater();
                const QDBusMessage reply = finished->reply();
                if (reply.type() != QDBusMessage::ReplyMessage) {
                    reportOnce(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
                    return;
                }
                const QVariantList arguments = reply.arguments();
                // The type is compared exactly because toUInt() would convert other types, turning
                // a non-numeric string into id 0.
                if (arguments.size() != 1 || arguments.first().metaType() != QMetaType::fromType<uint>()) {
                    reportOnce(QStringLiteral("Notify answered with an unexpected reply"));
                    return;
                }
                remember(arguments.first().toUInt(), std::move(response));
            });
}

void FreedesktopUserNotifier::remember(uint id, NotificationResponse response) {
    // An id that is already known keeps its place in the order, so the queue holds each id once
    // and its size matches the map's.
    if (!shown_.contains(id)) shownOrder_.push_back(id);
    shown_[id] = std::move(response);
    // With 64 ids remembered, a 65th new one pushes out the first; a later click on that
    // notification is ignored.
    while (shownOrder_.size() > rememberedLimit) {
        shown_.erase(shownOrder_.front());
        shownOrder_.pop_front();
    }
}

void FreedesktopUserNotifier::actionInvoked(uint id, const QString& action) {
    auto it = shown_.find(id);
    if (it == shown_.end() || action != defaultAction) return;
    // The handler may show a window or set a flag; it runs after this signal.
    const NotificationResponse response = it->second;
    // The response is captured by value because a close signal may erase the entry before this
    // queued call runs.
    QMetaObject::invokeMethod(
        this,
        [this, response] {
            // The handler is looked up only now, so one installed after the click still receives
            // it.
            if (responseHandler_) responseHandler_(response);
        },
        Qt::QueuedConnection);
}

void FreedesktopUserNotifier::notificationClosed(uint id, uint) {
    // Ids of other programs' notifications, and those already forgotten, stop here without a
    // search of the queue.
    if (shown_.erase(id) == 0) return;
    shownOrder_.erase(std::remove(shownOrder_.begin(), shownOrder_.end(), id), shownOrder_.end());
}

void FreedesktopUserNotifier::reportOnce(const QString& problem) {
    // The flag is never reset, so only the first problem is logged, even if a different one
    // follows.
    if (reported_) return;
    reported_ = true;
    qWarning().noquote() << "Desktop notifications are not shown:" << problem;
}

}  // namespace qm
