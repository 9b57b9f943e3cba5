/*
 * Turns the notification permission and the push registration state into one sentence for the user
 * and keeps it current by polling. setApp takes the sources from the application object and hands
 * them to use, which reads once and then starts the timer. Each tick reads again and schedules the
 * next tick. statusChanged goes out only when the sentence differs from the one stored.
 */
#include "app/community/views/pim_push_status_line.hpp"

#include "app/shell/app_context.hpp"
#include "app/shell/push_registration_state.hpp"
#include "app/system/notification_permission.hpp"
#include "shared/connectionstate/core_services.hpp"

namespace qm {

PimPushStatusLine::PimPushStatusLine(QObject* parent) : QObject(parent) {}

PimPushStatusLine::~PimPushStatusLine() { ticker_.cancel(); }

void PimPushStatusLine::setApp(AppContext* app) {
    if (app == app_) return;
    app_ = app;
    emit appChanged();
    if (app) {
        use(app->notificationPermission(), app->pushRegistration(), app->services().runtime().timers(),
            app->executor());
    }
}

void PimPushStatusLine::use(NotificationPermission* permission, PushRegistrationState* registration,
                            TimerService& timers, QtExecutor executor) {
    // The pending tick is dropped before the sources change, so a second call does not leave two
    // chains of ticks running.
    ticker_.cancel();
    permission_ = permission;
    registration_ = registration;
    read();
    // The permission may change outside the app (another of its windows,
    // its defaults file): read on a clock rather than on signals alone.
    timers_ = &timers;
    // Both timers_ and executor_ must be set before next(), which dereferences them unchecked.
    executor_ = executor.boundTo(this);
    next();
}

void PimPushStatusLine::next() {
    // Each tick re-arms the timer after its read, so ticker_ holds the one pending tick that the
    // destructor or use cancels.
    ticker_ = timers_->scheduleContinuous(*executor_, interval, [this] {
        read();
        next();
    });
}

void PimPushStatusLine::read() {
    // Stays empty when the permission object is null or already destroyed, which sentence answers
    // with the advice to check the settings.
    std::optional<NotificationAuthorization> permission;
    if (permission_) permission = permission_->status();
    const bool registered = registration_ && registration_->registered();
    const std::optional<QString> message = registration_ ? registration_->message() : std::nullopt;
    const QString text = sentence(permission, registered, message);
    if (text == status_) return;
    status_ = text;
    emit statusChanged();
}

QString PimPushStatusLine::sentence(std::optional<NotificationAuthorization> permission, bool registered,
                                    const std::optional<QString>& message) {
    if (!permission) return QStringLiteral("Проверь разрешение уведомлений в настройках Квиллмира.");
    switch (*permission) {
        case NotificationAuthorization::notDetermined:
            return QStringLiteral("Уведомления ещё не разрешены на этом устройстве.");
        case NotificationAuthorization::denied:
            return QStringLiteral(
                "Уведомления выключены в настройках Квиллмира. Нажми кнопку ниже, чтобы открыть настройки.");
        case NotificationAuthorization::authorized:
        case NotificationAuthorization::provisional:
            // The registration's message outranks its registered flag: with permission granted,
            // registered true and a message present, the message is shown.
            if (message) return *message;
            if (registered) return QStringLiteral("Уведомления включены на этом устройстве.");
            return QStringLiteral("Разрешение получено. Регистрируем устройство для уведомлений…");
    }
    return QStringLiteral("Проверь разрешение уведомлений в настройках Квиллмира.");
}

}  // namespace qm
