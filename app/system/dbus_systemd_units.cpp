#include "app/system/dbus_systemd_units.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariant>

#include "app/system/dbus_call.hpp"
#include "platform/core/error.hpp"

namespace qm {
namespace {

const QString service = QStringLiteral("org.freedesktop.systemd1");
const QString managerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");

// Errors of the service manager, in the app's own domain for it.
Error managerError(const QDBusMessage& reply) {
    return Error("org.freedesktop.systemd1", 1, (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
}

}  // namespace

boost::asio::awaitable<std::string> DBusSystemdUnits::loadState(std::string unit) {
    auto bus = QDBusConnection::systemBus();
    auto load = QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("LoadUnit"));
    load << QString::fromStdString(unit);
    const QDBusMessage loaded = co_await awaitDBusCall(bus, load);
    if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().isEmpty()) throw managerError(loaded);
    const auto path = loaded.arguments().first().value<QDBusObjectPath>().path();

    auto get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.systemd1.Unit") << QStringLiteral("LoadState");
    const QDBusMessage state = co_await awaitDBusCall(bus, get);
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().isEmpty()) throw managerError(state);
    co_return state.arguments().first().value<QDBusVariant>().variant().toString().toStdString();
}

boost::asio::awaitable<void> DBusSystemdUnits::startUnit(std::string unit) {
    auto start = QDBusMessage::createMethodCall(service, managerPath, managerInterface, QStringLiteral("StartUnit"));
    start << QString::fromStdString(unit) << QStringLiteral("replace");
    // polkit decides, and may ask the user; the call waits for the answer.
    start.setInteractiveAuthorizationAllowed(true);
    const QDBusMessage reply = co_await awaitDBusCall(QDBusConnection::systemBus(), start, 120'000);
    if (reply.type() != QDBusMessage::ReplyMessage) throw managerError(reply);
}

}  // namespace qm
