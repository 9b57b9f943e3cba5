/*
 * Keeps one boolean for QML in step with the portal's animation setting. create() makes the object
 * and askPortal() both subscribes to changes and reads the present value; the two paths meet in
 * reduceMotionFrom(), which inverts the value, and in setReduceMotion(), which tells the views.
 * Until an answer comes, and after a failed one, the value stays as it was.
 */
#include "app/shell/desktop_motion.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace qm {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

}  // namespace

PimMotion::PimMotion(QObject* parent) : QObject(parent) {}

// The constructor is private, so the engine has to come through here and the portal is asked each
// time an instance is made.
PimMotion* PimMotion::create(QQmlEngine*, QJSEngine*) {
    auto* motion = new PimMotion;
    motion->askPortal();
    return motion;
}

void PimMotion::setReduceMotion(bool value) {
    if (reduceMotion_ == value) return;
    reduceMotion_ = value;
    emit reduceMotionChanged();
}

// A wrapped false gives true, a wrapped true gives false, and a string gives none. At most four
// wrappers are taken off; a value still wrapped after that is no boolean and gives none too.
std::optional<bool> PimMotion::reduceMotionFrom(const QVariant& enableAnimations) {
    QVariant value = enableAnimations;
    // The portal's Read wraps the value in a variant of its own.
    for (int depth = 0; depth < 4 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    if (value.userType() != QMetaType::Bool) return std::nullopt;
    return !value.toBool();
}

void PimMotion::askPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Subscribed before the read, so a change made while the read is under way is not missed. The
    // slot is looked up by its text, which must match the declaration.
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    read << interfaceGroup << animationsKey;
    // Never auto-start a portal for this: one that runs answers.
    read.setAutoStartService(false);
    // Asynchronous with a limit of 2000 ms, so a slow portal never holds up the Qt thread. As a
    // child of this object the watcher goes with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QVariant> reply = *call;
        if (reply.isError()) return;
        if (const auto reduce = reduceMotionFrom(reply.value())) setReduceMotion(*reduce);
    });
}

void PimMotion::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // The signal reports changes of other settings as well.
    if (group != interfaceGroup || key != animationsKey) return;
    if (const auto reduce = reduceMotionFrom(value.variant())) setReduceMotion(*reduce);
}

}  // namespace qm
