#pragma once

// The updater between the update engine and the connection model: before the
// app is replaced or quits it stops the tunnel in order, asks first while the
// VPN is in use, and leaves the record from which the relaunched app
// reconnects. It answers every request to quit (the quit gate) and drives
// "Проверить обновления…" in the tray's menu and the panel's footer.
//
// Phases (installing / relaunch pending / preparing / prepared):
//   idle                 false / none / false / false
//   installing announced true  / none / false / false
//   relaunch postponed   true  / set  / false / false  ("Позже", a failed stop)
//   stopping the VPN     true  / set  / true  / false
//   prepared             any   / none after an update / false / true
// An aborted update returns to idle. A quit waits for its stop beside these.
//
// Outside an update a quit never waits on the tunnel for good: when its stop
// fails the app quits all the same (the tunnel runs in its own process), and
// the update's texts are shown only while an update is being installed.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "app/core/qt_executor.hpp"

namespace qm {

class DirectUpdateModel;
class PimAlertPresenter;
class UpdateEngine;

// Lives on the Qt thread; the app makes one (AppContext::updater).
class DirectAppUpdater : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one updater.")
    // The update command is enabled: (the engine can check or an update
    // waits for the tunnel) and no stop runs.
    Q_PROPERTY(bool commandEnabled READ commandEnabled NOTIFY changed)
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    Q_PROPERTY(bool relaunchPending READ relaunchPending NOTIFY changed)

public:
    static constexpr const char* commandTitle = "Проверить обновления…";
    static constexpr const char* confirmTitle = "Обновить Квиллмир?";
    static constexpr const char* confirmMessage =
        "VPN ненадолго отключится. После обновления Квиллмир попробует восстановить подключение в прежнем режиме.";
    static constexpr const char* confirmButton = "Обновить и перезапустить";
    static constexpr const char* laterButton = "Позже";
    static constexpr const char* errorTitle = "Обновление пока не установлено";
    static constexpr const char* errorButton = "Понятно";

    // The answer to a request to quit.
    enum class Termination { cancel = 0, now = 1, later = 2 };

    DirectAppUpdater(QtExecutor executor, std::shared_ptr<UpdateEngine> engine, PimAlertPresenter* alerts,
                     QObject* parent = nullptr);
    ~DirectAppUpdater() override;

    // Whether a connection model is linked.
    bool linked() const { return model() != nullptr; }
    // The connection model hands itself over (`owner` is the QObject it is,
    // watched so a model that goes is never reached) and the engine starts.
    // Only the first link counts.
    void link(QObject& owner, DirectUpdateModel& model);

    bool canCheck() const noexcept { return canCheck_; }
    bool preparing() const noexcept { return preparing_; }
    bool prepared() const noexcept { return prepared_; }
    bool installing() const noexcept { return installing_; }
    bool terminationPending() const noexcept { return terminationPending_; }
    bool relaunchPending() const noexcept { return static_cast<bool>(pendingInstall_); }
    bool commandEnabled() const noexcept { return (canCheck_ || pendingInstall_) && !preparing_; }

    // "Проверить обновления…": a check by the engine, or, when an update
    // waits for the tunnel, the stop before it once more.
    Q_INVOKABLE void checkForUpdates();
    // Stops the VPN before a postponed relaunch (asking first while it is in
    // use); on success the relaunch goes on.
    void prepareInstall();
    // The answer to a request to quit. With later, `reply` is called once
    // the stop has ended: true to quit, false to stay.
    Termination answerTermination(std::function<void(bool)> reply);

    // The engine's delegate calls (UpdateEngine::Delegate).
    void willInstallUpdate();
    bool shouldPostponeRelaunch(std::function<void()> relaunch);
    void didAbortUpdate(const QString& error);

signals:
    // Any change of what the update command reads.
    void changed();

private:
    class EngineDelegate;

    DirectUpdateModel* model() const { return modelOwner_ ? model_ : nullptr; }
    // Asks "Обновить Квиллмир?" when the VPN is in use; true to go on.
    boost::asio::awaitable<bool> confirmUpdate();
    boost::asio::awaitable<void> runPrepareInstall();
    boost::asio::awaitable<void> runTerminationStop(std::function<void(bool)> reply, bool askFirst);
    void showInstallError(const QString& text);
    void mirrorCanCheck();

    QtExecutor executor_;  // bound to this updater
    std::shared_ptr<UpdateEngine> engine_;
    std::unique_ptr<EngineDelegate> delegate_;
    QPointer<PimAlertPresenter> alerts_;
    QPointer<QObject> modelOwner_;
    DirectUpdateModel* model_ = nullptr;
    std::function<void()> pendingInstall_;
    bool preparing_ = false;
    bool prepared_ = false;
    bool installing_ = false;
    bool terminationPending_ = false;
    bool canCheck_ = false;
    // A question is on screen for a prepare; a second one waits for it.
    bool confirming_ = false;
};

}  // namespace qm
