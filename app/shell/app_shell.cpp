/*
 * Ties the main window, the pending-report loop, push and the updater to the app's life cycle.
 * attachMainWindow has to run before showMainWindow has any effect, and it needs a report loop
 * that is not null. The window and the updater are held as QPointers, so either may be destroyed
 * first and then counts as absent. Quitting asks the updater and ends through one lambda, whether
 * the answer comes at once or by callback.
 */
#include "app/shell/app_shell.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QWindow>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/shell/direct_app_updater.hpp"
#include "app/shell/pending_report_loop.hpp"
#include "app/shell/push_delegate.hpp"

namespace qm {

AppShell::AppShell(QtExecutor executor, std::shared_ptr<PushDelegate> push, std::unique_ptr<PendingReportLoop> reports,
                   QObject* parent)
    : QObject(parent), executor_(executor.boundTo(this)), push_(std::move(push)), reports_(std::move(reports)) {
    if (qGuiApp) {
        // The state the app is in now is its first; only later changes count.
        seenActive_ = qGuiApp->applicationState() == Qt::ApplicationActive;
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppShell::applicationStateChanged);
    }
}

AppShell::~AppShell() = default;

void AppShell::attachMainWindow(QQuickWindow* window) {
    if (!window || mainWindow_ == window) return;
    mainWindow_ = window;
    reports_->start();
    connect(window, &QObject::destroyed, this, [this] { reports_->stop(); });
}

void AppShell::showMainWindow() {
    if (!mainWindow_) return;
    if (mainWindow_->visibility() == QWindow::Minimized) {
        mainWindow_->showNormal();
    } else {
        mainWindow_->show();
    }
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

void AppShell::hideApp() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible()) window->hide();
    }
}

void AppShell::setUpdater(DirectAppUpdater* updater) {
    // The old updater is let go first, or its changes would still announce the state of a command
    // it no longer backs.
    if (updater_) disconnect(updater_, nullptr, this, nullptr);
    updater_ = updater;
    if (updater_) connect(updater_, &DirectAppUpdater::changed, this, &AppShell::canCheckForUpdatesChanged);
    // Sent for null too, since losing the updater turns the command off.
    emit canCheckForUpdatesChanged();
}

bool AppShell::canCheckForUpdates() const { return updater_ && updater_->commandEnabled(); }

void AppShell::checkForUpdates() {
    if (updater_) updater_->checkForUpdates();
}

void AppShell::requestQuit() {
    // exit(), not quit(): quit() first asks every window to close, and the
    // main window refuses (closing hides it).
    auto quit = [shell = QPointer<AppShell>(this)] {
        // The updater may answer after the shell is gone; then nothing is ended.
        if (!shell) return;
        if (shell->quit_) {
            shell->quit_();
        } else {
            QCoreApplication::exit(0);
        }
    };
    if (!updater_) {
        quit();
        return;
    }
    const auto answer = updater_->answerTermination([quit](bool terminate) {
        if (terminate) quit();
    });
    // "now" ends the app here; "later" leaves it to the callback above, which can still say no.
    // While an update installs, the windows stay.
    if (answer == DirectAppUpdater::Termination::now) {
        quit();
    } else if (answer == DirectAppUpdater::Termination::later && !updater_->installing()) {
        // The user is done with the app; it ends once the tunnel is down.
        hideApp();
    }
}

void AppShell::applicationStateChanged(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    // Started inactive, the first activation sets the flag and the second enables push. Started
    // active, the constructor has set it, so the first return enables push.
    if (!seenActive_) {
        seenActive_ = true;
        return;
    }
    if (!push_) return;
    // The delegate is a parameter, not a capture: the coroutine frame keeps its own copy, while a
    // capture would die with this lambda when the function returns.
    auto enable = [](std::shared_ptr<PushDelegate> push) -> boost::asio::awaitable<void> {
        co_await push->enablePush(false);
    };
    boost::asio::co_spawn(executor_, enable(push_), boost::asio::detached);
}

}  // namespace qm
