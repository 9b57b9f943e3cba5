// The unread-reply poll: while the app's window is shown, every 30 seconds
// it asks the support service whether support has answered, and shows a
// desktop notification for each new answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"

namespace qm {

class TimerService;
class UserNotifier;

namespace SupportNotificationTexts {
inline constexpr const char* title = "Ответ поддержки";
inline constexpr const char* body = "Вам ответили в чате Квиллмира";
// Every support notification's identifier starts with this; a click on
// one opens the chat.
inline constexpr std::string_view identifierPrefix = "support-";
}  // namespace SupportNotificationTexts

// Lives on the Qt thread; the app makes one (AppContext::supportNotifications).
// One loop at a time: a second start while a loop runs does nothing. Each
// pass asks GET "support/unread" only when all four gates hold, in order:
// push registration is not active, the VPN-data consent is given, the
// app-wide chat is not shown, and a device access is stored (a failed read
// counts as none). A reply with a positive count and a lastID other than the
// last one notified shows one notification "support-" + lastID; that id is
// then remembered for the rest of this loop (also when showing failed).
// Request failures are dropped silently; nothing here shows an error.
class SupportNotifications : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes the one unread poll.")
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

public:
    static constexpr double periodSeconds = 30;

    struct Gates {
        std::function<bool()> pushRegistered;
        std::function<bool()> consented;
        std::function<bool()> chatShown;
        std::function<bool()> accessStored;
    };

    SupportNotifications(PimAPI api, QtExecutor executor, TimerService& timers, std::shared_ptr<UserNotifier> notifier,
                         Gates gates, QObject* parent = nullptr);
    ~SupportNotifications() override;

    bool running() const noexcept { return running_; }

    // The loop, until cancelled; returns at once when one already runs.
    boost::asio::awaitable<void> run();

    // The view that shows the window's root starts the loop and stops it
    // when it goes.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();

signals:
    void runningChanged();

private:
    bool gatesOpen() const;
    void setRunning(bool running);

    PimAPI api_;
    QtExecutor executor_;
    TimerService& timers_;
    std::shared_ptr<UserNotifier> notifier_;
    Gates gates_;
    bool running_ = false;
    ModelTask task_;
};

}  // namespace qm
