#pragma once

// Whether the app's push registration went through, and the last push
// problem to show the user. The support chat's unread poll runs only while
// `registered` is false; the notifications page shows `message`.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <optional>

namespace qm {

// Lives on the Qt thread for the life of the process; nothing of it is
// stored. Only the push delegate writes it.
class PushRegistrationState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one PushRegistrationState.")
    Q_PROPERTY(bool registered READ registered NOTIFY registeredChanged)
    // Empty when there is no message.
    Q_PROPERTY(QString message READ messageValue NOTIFY messageChanged)

public:
    using QObject::QObject;

    bool registered() const noexcept { return registered_; }
    const std::optional<QString>& message() const noexcept { return message_; }
    QString messageValue() const { return message_.value_or(QString()); }

    // Each emits its change signal only on a real change.
    void setRegistered(bool value);
    void setMessage(std::optional<QString> text);

signals:
    void registeredChanged();
    void messageChanged();

private:
    bool registered_ = false;
    std::optional<QString> message_;
};

}  // namespace qm
