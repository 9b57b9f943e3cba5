#include "app/system/freedesktop_user_notifier.hpp"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "app/system/dbus_call.hpp"

namespace qm {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
constexpr int askTimeoutMilliseconds = 5000;

}  // namespace

FreedesktopUserNotifier::FreedesktopUserNotifier(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                                                 QDBusConnection bus, std::string applicationName)
    : mainExecutor_(std::move(mainExecutor)), timers_(timers), bus_(std::move(bus)),
      applicationName_(std::move(applicationName)) {}

FreedesktopUserNotifier::~FreedesktopUserNotifier() {
    for (auto& [identifier, timer] : pending_) timer.cancel();
}

boost::asio::awaitable<NotificationAuthorization> FreedesktopUserNotifier::authorizationStatus() {
    if (!bus_.isConnected()) co_return NotificationAuthorization::denied;
    auto ask = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetServerInformation"));
    const QDBusMessage reply = co_await awaitDBusCall(bus_, ask, askTimeoutMilliseconds);
    co_return reply.type() == QDBusMessage::ReplyMessage ? NotificationAuthorization::authorized
                                                         : NotificationAuthorization::denied;
}

void FreedesktopUserNotifier::add(NotificationRequest request) {
    removePending(request.identifier);
    const double delay = request.delaySeconds;
    const std::string identifier = request.identifier;
    pending_[identifier] = timers_.scheduleContinuous(mainExecutor_, delay, [this, request = std::move(request)] {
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

void FreedesktopUserNotifier::show(const NotificationRequest& request) {
    auto notify = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    notify << QString::fromStdString(applicationName_) << 0u << QString() << QString::fromStdString(request.title)
           << QString::fromStdString(request.body) << QStringList() << QVariantMap() << -1;
    // Fire and forget: a notification that cannot be shown is dropped.
    bus_.call(notify, QDBus::NoBlock);
}

}  // namespace qm
