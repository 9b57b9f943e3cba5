#pragma once

// The update engine of our own: the signed feed over HTTPS, the download into
// a private folder checked against the signed manifest, the installer, and
// the engine's own window (UpdateWindow). The steps of a user's check:
//
//   checking → up to date | available (with its notes) | error
//   "Установить" → downloading (progress, "Отменить") → error | checked
//   checked → the delegate is told it installs and asked to postpone the
//   relaunch (the updater stops the tunnel first, asking while the VPN is in
//   use); when it goes on → installing → relaunch | error (the update is
//   given up: the delegate's abort).
//
// Nothing downloaded is handed on before its size and SHA-256 match the
// manifest whose signature holds; a version that is not newer than the
// installed one (Debian ordering, and its build) is never downloaded: the
// installed version is up to date, an older one is refused. Every failure
// leaves no download behind and shows its Russian text in the window.

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#pragma push_macro("emit")
#undef emit
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#pragma pop_macro("emit")

#include "app/core/qt_executor.hpp"
#include "app/shell/update_engine.hpp"
#include "app/shell/update_installer.hpp"
#include "app/shell/update_window.hpp"
#include "platform/update/update_feed.hpp"

namespace qm {

class FeedUpdateEngine : public UpdateEngine {
    Q_OBJECT

public:
    struct Settings {
        UpdateFeed feed;
        update::RunningVersion running;
        // The private download folder (made and cleared at each download).
        std::filesystem::path downloadFolder;
        // How the download writes (tests make the disk full); empty: ::write.
        UpdateDownloadFolder::Writer writer;
        std::shared_ptr<UpdateInstaller> installer;
    };

    FeedUpdateEngine(QtExecutor executor, Settings settings, QObject* parent = nullptr);
    ~FeedUpdateEngine() override;

    void start() override;
    // Once started, whenever no check, download or install runs.
    bool canCheckForUpdates() const override;
    void checkForUpdates() override;
    UpdateWindow* window() const override { return window_.get(); }

private:
    boost::asio::awaitable<void> runCheck();
    boost::asio::awaitable<void> runDownload();
    void continueInstall();
    void fail(const QString& text, bool duringCheck);
    void setBusy(bool busy);

    QtExecutor executor_;  // bound to this engine
    Settings settings_;
    std::unique_ptr<UpdateWindow> window_;
    bool started_ = false;
    bool busy_ = false;
    std::optional<SignedUpdate> offer_;
    // The checked package, from the download until it is installed or given up.
    std::shared_ptr<DownloadedPackage> package_;
    boost::asio::cancellation_signal cancelDownload_;
};

}  // namespace qm
