/*
 * Stands between the update engine and the connection model, so that the tunnel is stopped before
 * a relaunch or a quit goes through. A postponed relaunch is kept in pendingInstall_ and runs only
 * after the user agreed, where asking is needed, and the stop succeeded. A request to quit takes a
 * path of its own, with its answer given through a reply callback. Both paths share prepared_,
 * which records that the stop is done and lets the next quit pass at once. The flags are changed
 * around each suspension, so code after a co_await reads them and the model again.
 */
#include "app/shell/direct_app_updater.hpp"

#include <QDebug>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "app/connection/model_task.hpp"
#include "app/shell/direct_update_model.hpp"
#include "app/shell/pim_alert.hpp"
#include "app/shell/update_engine.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;

// Passes the engine's calls on to the updater. It holds a plain reference, so the engine must let
// go of it before the updater is gone.
class DirectAppUpdater::EngineDelegate : public UpdateEngine::Delegate {
public:
    explicit EngineDelegate(DirectAppUpdater& updater) : updater_(updater) {}
    void willInstallUpdate() override { updater_.willInstallUpdate(); }
    bool shouldPostponeRelaunch(std::function<void()> relaunch) override {
        return updater_.shouldPostponeRelaunch(std::move(relaunch));
    }
    void didAbortUpdate(const QString& error) override { updater_.didAbortUpdate(error); }

private:
    DirectAppUpdater& updater_;
};

DirectAppUpdater::DirectAppUpdater(QtExecutor executor, std::shared_ptr<UpdateEngine> engine,
                                   PimAlertPresenter* alerts, QObject* parent)
    : QObject(parent),
      executor_(executor.boundTo(this)),
      engine_(std::move(engine)),
      delegate_(std::make_unique<EngineDelegate>(*this)),
      alerts_(alerts) {
    if (engine_) {
        engine_->setDelegate(delegate_.get());
        connect(engine_.get(), &UpdateEngine::canCheckForUpdatesChanged, this, &DirectAppUpdater::mirrorCanCheck);
    }
    // Takes over the value the engine already has; the signal only tells of later changes.
    mirrorCanCheck();
}

DirectAppUpdater::~DirectAppUpdater() {
    // The engine is shared and may outlive this object, so its pointer to the delegate is cleared
    // while the delegate still exists.
    if (engine_) engine_->setDelegate(nullptr);
}

void DirectAppUpdater::link(QObject& owner, DirectUpdateModel& model) {
    if (modelOwner_) return;
    modelOwner_ = &owner;
    model_ = &model;
    // The engine starts only now, with the model in place: prepareInstall does nothing without
    // one.
    if (engine_) engine_->start();
}

void DirectAppUpdater::mirrorCanCheck() {
    const bool value = engine_ && engine_->canCheckForUpdates();
    if (value == canCheck_) return;
    canCheck_ = value;
    emit changed();
}

void DirectAppUpdater::checkForUpdates() {
    if (!pendingInstall_) {
        if (engine_) engine_->checkForUpdates();
        return;
    }
    // An update is installed and waits for the tunnel to stop.
    prepareInstall();
}

void DirectAppUpdater::prepareInstall() {
    // One question or one stop at a time. Without a model the relaunch simply stays pending.
    if (preparing_ || confirming_ || !model()) return;
    asio::co_spawn(executor_, runPrepareInstall(), asio::detached);
}

asio::awaitable<void> DirectAppUpdater::runPrepareInstall() {
    confirming_ = true;
    const bool confirmed = co_await confirmUpdate();
    confirming_ = false;
    // "Позже": the relaunch stays pending, and the command asks again.
    if (!confirmed || preparing_) co_return;
    // Fetched again because the model may have gone while the question was open.
    DirectUpdateModel* model = this->model();
    if (!model) co_return;
    preparing_ = true;
    emit changed();
    std::exception_ptr failure;
    try {
        co_await model->stopForUpdate(true);
    } catch (...) {
        // Caught so that the lines below still run; otherwise preparing_ would stay true and the
        // update command disabled.
        failure = std::current_exception();
    }
    if (!failure) {
        // Set before the relaunch runs: if that asks the app to quit, answerTermination tests
        // prepared_ ahead of preparing_ and answers now instead of cancel.
        prepared_ = true;
        // Emptied before the call, so the same relaunch can't be started twice. After a failed
        // stop it is left in place, and the next update command tries again.
        auto relaunch = std::exchange(pendingInstall_, nullptr);
        emit changed();
        if (relaunch) relaunch();
    } else {
        showInstallError(QString::fromStdString(failureText(failure)));
    }
    preparing_ = false;
    emit changed();
}

asio::awaitable<bool> DirectAppUpdater::confirmUpdate() {
    DirectUpdateModel* model = this->model();
    // With no VPN in use there is nothing to warn about, so the answer is yes without a question.
    if (!model || !(model->connected() || model->busy())) co_return true;
    // Nobody can be asked, so a VPN in use is not cut off.
    if (!alerts_) co_return false;
    PimAlertPresenter::Alert alert;
    alert.title = QString::fromUtf8(confirmTitle);
    alert.message = QString::fromUtf8(confirmMessage);
    alert.buttons = {{QString::fromUtf8(confirmButton), PimAlertButton::Normal},
                     {QString::fromUtf8(laterButton), PimAlertButton::Cancel}};
    const int answer = co_await alerts_->ask(std::move(alert));
    // 0 is the place of the confirm button in the list above; with 1, the later button, the update
    // waits.
    co_return answer == 0;
}

DirectAppUpdater::Termination DirectAppUpdater::answerTermination(std::function<void(bool)> reply) {
    DirectUpdateModel* model = this->model();
    if (!model || prepared_) return Termination::now;
    // A stop is already under way. This request is refused and its reply is never called; the
    // earlier one still gets its own answer.
    if (terminationPending_ || preparing_) return Termination::cancel;
    // During an installation the user is asked first while the VPN is in
    // use; the question is on screen while the answer is pending.
    const bool askFirst = installing_ && (model->connected() || model->busy());
    terminationPending_ = true;
    asio::co_spawn(executor_, runTerminationStop(std::move(reply), askFirst), asio::detached);
    return Termination::later;
}

// Calls the reply once on each path, and clears terminationPending_ first, so a new request made
// from inside the reply is not refused as a duplicate.
asio::awaitable<void> DirectAppUpdater::runTerminationStop(std::function<void(bool)> reply, bool askFirst) {
    if (askFirst && !co_await confirmUpdate()) {
        terminationPending_ = false;
        reply(false);
        co_return;
    }
    DirectUpdateModel* model = this->model();
    if (!model) {
        terminationPending_ = false;
        reply(true);
        co_return;
    }
    // Read after the question, not taken from askFirst: an update aborted in the meantime has
    // cleared installing_, and the stop then counts as a plain quit.
    const bool forUpdate = installing_;
    std::exception_ptr failure;
    try {
        co_await model->stopForUpdate(forUpdate);
    } catch (...) {
        failure = std::current_exception();
    }
    terminationPending_ = false;
    if (!failure) {
        prepared_ = true;
        reply(true);
        co_return;
    }
    if (!forUpdate) {
        // A plain quit: the tunnel runs in its own process and the user asked
        // to end the app, which is not kept from ending.
        qWarning().noquote() << "Quitting with the tunnel still up:" << QString::fromStdString(failureText(failure));
        reply(true);
        co_return;
    }
    // During an update a failed stop keeps the app running, and the user sees the reason.
    reply(false);
    showInstallError(QString::fromStdString(failureText(failure)));
}

void DirectAppUpdater::showInstallError(const QString& text) {
    if (!alerts_) return;
    PimAlertPresenter::Alert alert;
    alert.title = QString::fromUtf8(errorTitle);
    alert.message = text;
    alert.buttons = {{QString::fromUtf8(errorButton), PimAlertButton::Cancel}};
    alerts_->present(std::move(alert), [](int) {});
}

// From here on a quit asks first while the VPN is in use, and a failed stop blocks it.
void DirectAppUpdater::willInstallUpdate() { installing_ = true; }

// Always postpones: the engine's relaunch is stored and called by runPrepareInstall once the
// tunnel is down.
bool DirectAppUpdater::shouldPostponeRelaunch(std::function<void()> relaunch) {
    installing_ = true;
    pendingInstall_ = std::move(relaunch);
    emit changed();
    prepareInstall();
    return true;
}

void DirectAppUpdater::didAbortUpdate(const QString&) {
    installing_ = false;
    // The tunnel may come up again after an abort, so the next quit has to stop it anew.
    prepared_ = false;
    pendingInstall_ = nullptr;
    emit changed();
    if (DirectUpdateModel* model = this->model()) model->updateAborted();
    emit changed();
}

}  // namespace qm
