// The app's one connection-control object, as far as the window needs it so far.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/core/qt_executor.hpp"

namespace qm {

class CoreServices;

// Every screen reads the model's published values (Q_PROPERTYs with change
// signals) and calls its operations. It lives on the Qt thread (the main
// actor): all its members are called there, and its tasks are coroutines on
// the Qt executor, so they resume there after each co_await. The app's main
// creates exactly one and hands it to the views; QML cannot create one.
//
// So far it holds the status the window shows and the start-up step's place;
// the connection control fills in the rest.
class VPNModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app creates the one VPNModel and hands it to the views.")
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)

public:
    // `services` is the program's set and outlives the model.
    VPNModel(CoreServices& services, QtExecutor executor, QObject* parent = nullptr);

    // The status word: "Выключен", "Подключаем", "Подключён", "Отключаем" or
    // "Восстанавливаем соединение".
    const QString& status() const noexcept { return status_; }
    // The tunnel is connected or reasserting.
    bool connected() const noexcept { return connected_; }

    // The start-up step, run whenever the home screen is put on screen (so
    // possibly several times). Without the VPN-data consent it returns at once
    // and the model stays idle. Never fails to its caller.
    //
    // Seam: reading the stored access, finding the tunnel configuration,
    // observing the tunnel's status and resuming after an update come with the
    // connection control; today it only honours the consent.
    boost::asio::awaitable<void> loadSavedState();

    // Starts loadSavedState() as a task of the model, for a view that shows
    // the home screen. A task never resumes after the model is gone.
    Q_INVOKABLE void startLoadSavedState();

signals:
    void statusChanged();
    void connectedChanged();
    // A run of loadSavedState() has ended (with or without consent).
    void savedStateLoaded();

private:
    CoreServices& services_;
    QtExecutor executor_;  // bound to this model
    QString status_ = QStringLiteral("Выключен");
    bool connected_ = false;
};

}  // namespace qm
