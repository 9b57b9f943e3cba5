#pragma once

// The app's frame around its main window: closing the window hides the app
// and keeps the window, its screens and their tasks alive; "Показать
// Квиллмир" brings it back; the pending-report loop runs while the window's
// content is shown; each return of the app to the front re-enables push. The
// update command and quitting go through the two seams below.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <memory>

#include "app/core/qt_executor.hpp"

namespace qm {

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

    // Seam: the updater's "Проверить обновления…"; nothing checks yet, so the
    // command stays disabled.
    bool canCheckForUpdates() const { return false; }
    Q_INVOKABLE void checkForUpdates();
    // Seam: the quit gate, which every way of quitting goes through; the
    // updater answers it (a stop of the tunnel first, an update to install).
    // Until then the app quits at once.
    Q_INVOKABLE void requestQuit();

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
    bool seenActive_ = false;
};

}  // namespace qm
