// The sentence of the notifications page's status line: whether the user
// lets Quillmere notify and whether push registration has gone through. It
// is read again every 3 s while the line is shown.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/qt_executor.hpp"
#include "app/system/user_notifier.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

class AppContext;
class NotificationPermission;
class PushRegistrationState;

// Made by PimPushStatus, on the Qt thread. Setting `app` starts the
// reading: at once, then every 3 s on the continuous clock, until the line
// (this object) goes.
class PimPushStatusLine : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    static constexpr double interval = 3;
    static inline const QString checking = QStringLiteral("Проверяем настройки уведомлений…");

    explicit PimPushStatusLine(QObject* parent = nullptr);
    ~PimPushStatusLine() override;

    AppContext* app() const { return app_; }
    void setApp(AppContext* app);
    // Reads these instead of the app's (tests).
    void use(NotificationPermission* permission, PushRegistrationState* registration, TimerService& timers,
             QtExecutor executor);
    const QString& status() const noexcept { return status_; }

    // The sentence for a permission (none: it cannot be read) and the push
    // registration's state.
    static QString sentence(std::optional<NotificationAuthorization> permission, bool registered,
                            const std::optional<QString>& message);

Q_SIGNALS:
    void appChanged();
    void statusChanged();

private:
    void read();
    void next();

    QPointer<AppContext> app_;
    QPointer<NotificationPermission> permission_;
    QPointer<PushRegistrationState> registration_;
    TimerService* timers_ = nullptr;
    std::optional<QtExecutor> executor_;
    Cancelable ticker_;
    QString status_ = checking;
};

}  // namespace qm
