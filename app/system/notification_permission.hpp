#pragma once

// Whether the user lets Quillmere show notifications. The desktop lets every
// program notify, so the permission is the user's own answer, kept in the
// user defaults: asked once, changed later by the app's own switch.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/system/user_notifier.hpp"
#include "platform/runtime/shared_outcome.hpp"
#include "platform/store/defaults_store.hpp"

namespace qm {

// Lives on the Qt thread. The permission is undecided until the user answers
// the question (or sets the switch). The question is whatever the app
// installs to ask it (an alert over the main window); with none installed
// nothing is asked and the permission stays undecided.
class NotificationPermission : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one NotificationPermission.")
    Q_PROPERTY(bool decided READ decided NOTIFY statusChanged)
    Q_PROPERTY(bool allowed READ allowed WRITE setAllowed NOTIFY statusChanged)
    Q_PROPERTY(bool settingsPresented READ settingsPresented WRITE setSettingsPresented NOTIFY settingsPresentedChanged)

public:
    // The defaults key and its two values; anything else is undecided.
    static constexpr std::string_view key = "quillmere.notificationPermission";
    static constexpr std::string_view allowedValue = "authorized";
    static constexpr std::string_view deniedValue = "denied";

    // Asks the user: true to allow, false to refuse, none when the question
    // went unanswered. May throw when it cannot be asked.
    using Question = std::function<boost::asio::awaitable<std::optional<bool>>()>;

    explicit NotificationPermission(DefaultsStore defaults, QObject* parent = nullptr);
    ~NotificationPermission() override;

    // notDetermined, denied or authorized, as stored now.
    NotificationAuthorization status() const;
    bool decided() const { return status() != NotificationAuthorization::notDetermined; }
    bool allowed() const { return status() == NotificationAuthorization::authorized; }

    // Installs the question (empty: none).
    void setQuestion(Question question) { question_ = std::move(question); }
    // The permission after asking: while it is undecided and a question is
    // installed, asks it once for every caller that waits meanwhile and
    // stores the answer (an unanswered question decides nothing); otherwise
    // the stored permission at once. Throws the question's failure.
    boost::asio::awaitable<NotificationAuthorization> request();
    bool asking() const noexcept { return asking_ != nullptr; }

    // The app's own switch: stores the decision.
    void setAllowed(bool allow);

    // Asks for the app's notification switch to be shown (the profile's
    // notifications page shows it and lowers the flag again).
    Q_INVOKABLE void openSettings() { setSettingsPresented(true); }
    bool settingsPresented() const noexcept { return settingsPresented_; }
    void setSettingsPresented(bool presented);

    // The question's texts.
    static QString questionTitle();
    static QString questionMessage();
    static QString allowButton();
    static QString denyButton();

signals:
    void statusChanged();
    void settingsPresentedChanged();

private:
    void store(bool allow);

    DefaultsStore defaults_;
    Question question_;
    std::shared_ptr<SharedOutcome<bool>> asking_;
    bool settingsPresented_ = false;
};

}  // namespace qm
