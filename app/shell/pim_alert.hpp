// The app's one alert and confirmation component: its buttons, the rules that
// complete and order them, and the presenter through which C++ code asks.
//
// How a screen shows an alert or a confirmation (QML, bound to a flag):
//
//     PimAlert {
//         presented: controller.accountDeleted
//         title: "Аккаунт удалён"
//         message: "..."
//         PimAlertButton { text: "Готово"; role: PimAlertButton.Cancel }
//         onDismissed: controller.accountDeleted = false   // after any ending
//     }
//
// A confirmation (`confirmation: true`) is the same component; it gets an
// "Отмена" button when none of its buttons has the cancel role. An alert
// without buttons gets "ОК". A button's `triggered` runs first, then the
// alert closes and `dismissed` follows, whichever way it ended.
//
// C++ code (the updater, the shell) asks through the window's presenter:
//
//     int answer = co_await context.alerts()->ask({"Обновить Квиллмир?", "...",
//         {{"Обновить и перезапустить"}, {"Позже", PimAlertButton::Cancel}}});
//     // 0: the first button; -1: ended by a button the component added
//
// Either way the alert is drawn over the main window, above its sheets, and
// when the window is hidden or minimised the alert shows and raises it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmllist.h>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/core/qt_executor.hpp"

namespace qm {

// One button of an alert: its text, its role and the action it triggers.
class PimAlertButton : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(Role role READ role WRITE setRole NOTIFY roleChanged)

public:
    // Normal: an ordinary choice (the first one is the default, taken by
    // Return); Cancel: the way out, taken by Escape; Destructive: drawn in
    // the warning colour, never the default.
    enum Role { Normal, Cancel, Destructive };
    Q_ENUM(Role)

    explicit PimAlertButton(QObject* parent = nullptr) : QObject(parent) {}
    PimAlertButton(QString text, Role role, QObject* parent = nullptr)
        : QObject(parent), text_(std::move(text)), role_(role) {}

    const QString& text() const noexcept { return text_; }
    void setText(const QString& text);
    Role role() const noexcept { return role_; }
    void setRole(Role role);

signals:
    void textChanged();
    void roleChanged();
    // The user chose this button.
    void triggered();

private:
    QString text_;
    Role role_ = Normal;
};

// The buttons an alert shows and the keys that answer it. The given buttons
// keep their order; an added "ОК" or "Отмена" goes last. Used by PimAlert.qml
// (each open alert has one); no window needed, so its rules are tested alone.
class PimAlertRules : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQmlListProperty<qm::PimAlertButton> buttons READ buttonList NOTIFY buttonsChanged)
    Q_PROPERTY(bool confirmation READ confirmation WRITE setConfirmation NOTIFY buttonsChanged)
    // One map per shown button: "text", "role" (PimAlertButton::Role),
    // "isDefault" (taken by Return).
    Q_PROPERTY(QVariantList shown READ shown NOTIFY buttonsChanged)
    Q_PROPERTY(int defaultIndex READ defaultIndex NOTIFY buttonsChanged)
    Q_PROPERTY(int cancelIndex READ cancelIndex NOTIFY buttonsChanged)

public:
    static constexpr const char* okText = "ОК";
    static constexpr const char* cancelText = "Отмена";

    struct Shown {
        QString text;
        PimAlertButton::Role role;
        PimAlertButton* source;  // null for a button the rules added
    };
    // The shown list of `buttons`: "ОК" (cancel role) added to an alert
    // without buttons, "Отмена" (cancel role) to a confirmation without a
    // cancel button.
    static std::vector<Shown> shownButtons(const QList<PimAlertButton*>& buttons, bool confirmation);
    // Return answers with the first normal button, or with the only button
    // there is; -1: Return does nothing.
    static int defaultOf(const std::vector<Shown>& shown);
    // Escape answers with the first cancel button; -1: Escape does nothing.
    static int cancelOf(const std::vector<Shown>& shown);

    explicit PimAlertRules(QObject* parent = nullptr) : QObject(parent) {}

    QQmlListProperty<PimAlertButton> buttonList();
    const QList<PimAlertButton*>& buttons() const noexcept { return buttons_; }
    void setButtons(QList<PimAlertButton*> buttons);
    bool confirmation() const noexcept { return confirmation_; }
    void setConfirmation(bool confirmation);

    QVariantList shown() const;
    int defaultIndex() const { return defaultOf(shownButtons(buttons_, confirmation_)); }
    int cancelIndex() const { return cancelOf(shownButtons(buttons_, confirmation_)); }

    // Runs the action of shown button `index` (an added one has none).
    // Returns false for an index out of range.
    Q_INVOKABLE bool trigger(int index);

signals:
    void buttonsChanged();

private:
    void watch(PimAlertButton* button);

    QList<PimAlertButton*> buttons_;
    bool confirmation_ = false;
};

// The alert the presenter shows now: what PimPresentedAlerts.qml binds to.
class PimAlertRequest : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Alerts of C++ code are made by PimAlertPresenter.")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(bool confirmation READ confirmation CONSTANT)
    Q_PROPERTY(QList<qm::PimAlertButton*> buttons READ buttons CONSTANT)

public:
    PimAlertRequest(QString title, QString message, bool confirmation, QObject* parent = nullptr)
        : QObject(parent), title_(std::move(title)), message_(std::move(message)), confirmation_(confirmation) {}

    const QString& title() const noexcept { return title_; }
    const QString& message() const noexcept { return message_; }
    bool confirmation() const noexcept { return confirmation_; }
    const QList<PimAlertButton*>& buttons() const noexcept { return buttons_; }
    void addButton(PimAlertButton* button) { buttons_.append(button); }

private:
    QString title_;
    QString message_;
    bool confirmation_;
    QList<PimAlertButton*> buttons_;
};

// The alerts that C++ code asks for, shown one at a time in the order asked
// by the main window (PimPresentedAlerts.qml). Lives on the Qt thread; the
// app makes one (AppContext::alerts).
class PimAlertPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one alert presenter.")
    // The alert on screen now; null when none waits.
    Q_PROPERTY(qm::PimAlertRequest* current READ current NOTIFY currentChanged)

public:
    struct Button {
        QString text;
        PimAlertButton::Role role = PimAlertButton::Normal;
    };
    struct Alert {
        QString title;
        QString message;
        std::vector<Button> buttons;
        bool confirmation = false;
    };
    // The index in Alert::buttons of the button chosen; -1 when the alert
    // ended by a button the component added, or unanswered (the presenter
    // went away).
    using Answered = std::function<void(int)>;

    explicit PimAlertPresenter(QtExecutor executor, QObject* parent = nullptr);
    ~PimAlertPresenter() override;

    // Queues `alert`; `answered` runs on the Qt thread once it is answered.
    void present(Alert alert, Answered answered);
    // The same, awaited: resumes on the Qt thread with the answer.
    boost::asio::awaitable<int> ask(Alert alert);

    PimAlertRequest* current() const noexcept { return current_; }
    std::size_t waiting() const noexcept { return queue_.size(); }

    // The view's report that the current alert has closed: answers it with
    // the button that was triggered (if any) and shows the next one.
    Q_INVOKABLE void finishCurrent();

signals:
    void currentChanged();

private:
    struct Pending {
        Alert alert;
        Answered answered;
    };
    void showNext();

    QtExecutor executor_;
    std::deque<Pending> queue_;
    QPointer<PimAlertRequest> current_;
    Answered currentAnswered_;
    int chosen_ = -1;
};

}  // namespace qm
