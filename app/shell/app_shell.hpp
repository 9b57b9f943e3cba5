#pragma once

// The app's frame around its main window: closing the window hides the app
// and keeps the window, its screens and their tasks alive; "Показать
// Квиллмир" brings it back; the pending-report loop runs while the window's
// content is shown; each return of the app to the front re-enables push. The
// update command is the updater's, and every way of quitting (the menus,
// Ctrl+Q, SIGTERM) goes through its quit gate.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <functional>
#include <memory>

#include "app/core/qt_executor.hpp"

namespace qm {

class DirectAppUpdater;
class PendingReportLoop;
class PushDelegate;

// Lives on the Qt thread.
class AppShell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one AppShell.")
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    AppShell(QtExecutor executor, std::shared_ptr<PushDelegate> push, std::unique_ptr<PendingReportLoop> reports,
             QObject* parent = nullptr);
    ~AppShell() override;

    // Called by the main window when its content is shown: the window that
    // showMainWindow brings back; the pending-report loop starts, and ends
    // when the window goes.
    Q_INVOKABLE void attachMainWindow(QQuickWindow* window);
    QQuickWindow* mainWindow() const { return mainWindow_; }

    // Shows the main window (also when minimised), raises it and asks for
    // the focus.
    Q_INVOKABLE void showMainWindow();
    // Hides every window of the app; the app and its tray stay.
    Q_INVOKABLE void hideApp();

    // The updater behind "Проверить обновления…" and the quit gate; without
    // one the command is disabled and a quit ends the app at once.
    void setUpdater(DirectAppUpdater* updater);
    bool canCheckForUpdates() const;
    Q_INVOKABLE void checkForUpdates();
    // The quit gate: the updater answers (the tunnel stopped first, an
    // update to install); the app ends now, later or not at all. While a
    // plain quit waits for the tunnel the app's windows are hidden.
    Q_INVOKABLE void requestQuit();
    // What ends the app (tests watch it); QCoreApplication::exit(0) by default.
    void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }

    const PendingReportLoop& reports() const { return *reports_; }

public slots:
    // The app's state: every change to active after the first (the state the
    // app starts in) starts one push-enabling task, without permission question.
    void applicationStateChanged(Qt::ApplicationState state);

signals:
    void canCheckForUpdatesChanged();

private:
    QtExecutor executor_;  // bound to this shell
    std::shared_ptr<PushDelegate> push_;
    std::unique_ptr<PendingReportLoop> reports_;
    QPointer<QQuickWindow> mainWindow_;
    QPointer<DirectAppUpdater> updater_;
    std::function<void()> quit_;
    bool seenActive_ = false;
};

}  // namespace qm
