/*
 * Takes an update from the feed check through the download to the installer, showing each step in
 * the window. A successful check leaves offer_, from which the window's first action starts the
 * download; the resulting package_ waits there until the delegate lets the installation go on.
 * busy_ is shared by these steps and keeps a new check or download from starting while one runs.
 * Progress arrives on another strand and is posted to the bound executor before it touches the
 * window.
 */
#include "app/shell/feed_update_engine.hpp"

#include <QDebug>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/core/osta_error.hpp"
#include "platform/update/debian_version.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

// OstaError texts are shown as they are; an error of another domain is replaced by the general
// download text.
QString textOf(const Error& error) {
    if (error.domain() == OstaError::domain) return QString::fromStdString(error.text());
    return QString::fromUtf8(update::downloadFailedText.data(), static_cast<qsizetype>(update::downloadFailedText.size()));
}

// Asio's signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
void cancel(asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); }
#pragma pop_macro("emit")

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

FeedUpdateEngine::FeedUpdateEngine(QtExecutor executor, Settings settings, QObject* parent)
    : UpdateEngine(parent),
      executor_(executor.boundTo(this)),
      settings_(std::move(settings)),
      window_(std::make_unique<UpdateWindow>()) {
    window_->setActions({[this] {
                             // offer_ is empty after a failed or refused check, and busy_ is set
                             // before the spawn, so a second press starts nothing.
                             if (busy_ || !offer_) return;
                             setBusy(true);
                             window_->showDownloading(0, offer_->manifest.size);
                             // Binding the slot lets cancelDownload_ reach this coroutine;
                             // runCheck() is spawned without one, so the signal does not touch it.
                             asio::co_spawn(executor_, runDownload(),
                                            asio::bind_cancellation_slot(cancelDownload_.slot(), asio::detached));
                         },
                         [this] { cancel(cancelDownload_); }});
}

FeedUpdateEngine::~FeedUpdateEngine() { cancel(cancelDownload_); }

void FeedUpdateEngine::start() {
    if (started_) return;
    started_ = true;
    emit canCheckForUpdatesChanged();
}

bool FeedUpdateEngine::canCheckForUpdates() const { return started_ && !busy_; }

void FeedUpdateEngine::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit canCheckForUpdatesChanged();
}

void FeedUpdateEngine::checkForUpdates() {
    if (!canCheckForUpdates()) return;
    setBusy(true);
    // The earlier offer goes first, so a check that fails leaves nothing to download.
    offer_.reset();
    window_->showChecking();
    asio::co_spawn(executor_, runCheck(), asio::detached);
}

// Drops the package but keeps offer_, so after a failed download the download action still passes
// its guard without a new check.
void FeedUpdateEngine::fail(const QString& text, bool duringCheck) {
    package_.reset();
    window_->showFailure(text, duringCheck);
    setBusy(false);
}

asio::awaitable<void> FeedUpdateEngine::runCheck() {
    SignedUpdate offer;
    try {
        offer = co_await settings_.feed.check();
    } catch (const Error& error) {
        fail(textOf(error), true);
        co_return;
    }
    const QString installed = QString::fromStdString(settings_.running.version);
    try {
        // Throws unless the offer is newer; the equal version is told from a refusal by the
        // error's text.
        update::requireNewer(offer.manifest, settings_.running);
    } catch (const Error& error) {
        // The installed version is the feed's: nothing to do. An older one
        // (or an older build) is refused.
        if (error.text() == update::sameVersionText) {
            window_->showUpToDate(installed);
            setBusy(false);
        } else {
            fail(textOf(error), true);
        }
        co_return;
    }
    window_->showAvailable(QString::fromStdString(offer.manifest.version), installed,
                           QString::fromStdString(offer.manifest.notes));
    // Moved only after the window has taken its strings from the manifest.
    offer_ = std::move(offer);
    setBusy(false);
}

asio::awaitable<void> FeedUpdateEngine::runDownload() {
    const SignedUpdate offer = *offer_;
    // Progress comes on the download's strand: each new percent is handed to
    // the window on the Qt thread.
    auto lastPercent = std::make_shared<std::atomic<int>>(0);
    QPointer<UpdateWindow> window = window_.get();
    UpdateFeed::Progress progress = [lastPercent, window, executor = executor_](std::int64_t received,
                                                                                std::int64_t total) {
        // 512 of 2048 bytes gives 25; an unknown or zero total gives 0 instead of a division by
        // zero.
        const int percent = total > 0 ? static_cast<int>(received * 100 / total) : 0;
        // exchange() returns the previous percent: with a total of 1000, 250 and then 255 bytes
        // both give 25, and the second is not posted.
        if (lastPercent->exchange(percent) == percent) return;
        // The window is looked at on the Qt thread only.
        asio::post(executor, [window, received, total] {
            // A post may run after the download was cancelled or finished; the phase check keeps
            // it from bringing the progress view back.
            if (window && window->phase() == UpdateWindow::Downloading) window->showDownloading(received, total);
        });
    };
    try {
        const auto folder = UpdateDownloadFolder::open(settings_.downloadFolder, settings_.writer);
        DownloadedPackage package = co_await settings_.feed.download(offer, folder, progress);
        package_ = std::make_shared<DownloadedPackage>(std::move(package));
    } catch (const Error& error) {
        // A cancelled download is no failure: the window closes without a text.
        if (error.isCancellation()) {
            window_->hide();
            setBusy(false);
        } else {
            fail(error.domain() == OstaError::domain ? textOf(error) : qtext(update::saveFailedText), false);
        }
        co_return;
    }
    // The package is checked: the updater stops the tunnel before it goes in.
    window_->hide();
    if (delegate()) delegate()->willInstallUpdate();
    QPointer<FeedUpdateEngine> self = this;
    // When the delegate postpones, busy_ stays set and the installation waits for this callback,
    // which does nothing once the engine is gone.
    const bool postponed =
        delegate() && delegate()->shouldPostponeRelaunch([self] {
            if (self) self->continueInstall();
        });
    if (!postponed) continueInstall();
}

void FeedUpdateEngine::continueInstall() {
    if (!package_ || !offer_) return;
    window_->showInstalling();
    auto package = package_;
    QPointer<FeedUpdateEngine> self = this;
    // The callback holds its own reference to the package, so it outlives the engine if the
    // installer answers later.
    settings_.installer->install(package->descriptor(), *offer_, [self, package](std::optional<QString> error) {
        if (!self) return;
        self->package_.reset();
        if (error) {
            // fail() clears busy_ before the delegate hears of the abort.
            self->fail(*error, false);
            if (self->delegate()) self->delegate()->didAbortUpdate(*error);
            return;
        }
        self->window_->hide();
        self->setBusy(false);
        emit self->relaunchRequested();
    });
}

}  // namespace qm
