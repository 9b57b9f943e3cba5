// The `quillmere` program: the app with its main window and tray item, one
// per user and profile.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "app/browserbridge/browser_bridge_entry.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/desktop_portal.hpp"
#include "app/shell/product_site.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/termination_signals.hpp"
#include "app/shell/update_engine.hpp"
#include "app/shell/view_engine.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/store/secret_service_keyring.hpp"
#include "shared/connectionstate/core_services.hpp"

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

namespace {

// The app until it quits. When an installed update asks for it, `relaunch`
// is the program to start in its place, once everything here has ended (the
// single-instance lock with it).
int runApp(int argc, char* argv[], std::string& relaunch) {
    qm::CoreServices::Options options;
    // A development build may point the app at another service (scripts/run
    // and the development service): other resources, extra trust anchors,
    // other hosts. An installed build reads none of that.
    options.identity = qm::ProcessIdentity::standard(qm::ProcessRole::app);
    const auto& development = options.identity.development;
    options.numericEntryHost = development.fallbackHost.value_or(QUILLMERE_FALLBACK_HOST);
    options.logSink = std::make_shared<qm::StderrLogSink>();
    try {
        options.trust = qm::CoreServices::trustFor(development);
    } catch (const qm::Error& error) {
        std::fprintf(stderr, "quillmere: %s\n", error.text().c_str());
        return 1;
    }
    const std::string webHost = development.webHost.value_or(qm::ProductSite::webHost());
    // One app per user and profile: a second launch asks the first to show
    // its window and ends.
    qm::SingleInstance instance(qm::SingleInstance::placeFor(options.identity.places));
    if (!instance.acquire()) {
        if (instance.handOver()) return 0;
        std::fprintf(stderr, "Quillmere is already running but did not answer\n");
        return 1;
    }

    // The secure items are sealed under a key in the desktop's keyring.
    options.keyring = std::make_shared<qm::SecretServiceKeyring>();
    // The app's services, first in and last out.
    qm::CoreServices services(std::move(options));

    // The file dialog is the desktop portal's where one runs.
    qm::useDesktopPortalWhereRunning();
    // A widget application: the tray's menu is a widget.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationDisplayName(QStringLiteral("Квиллмир"));
    QApplication::setDesktopFileName(QStringLiteral("quillmere"));
    // Closing the window hides the app; only the quit gate ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    // A signal to end (the session's logout, systemd, Ctrl+C) is a quit like
    // the menu's: the tunnel is stopped first. Caught before the app answers
    // others, and read once its event loop runs.
    qm::TerminationSignals endSignals;
    instance.listen();

    // The main actor: the Qt thread, where the models and their tasks run.
    qm::QtExecutionContext mainActor;
    // The app's objects over the desktop's services.
    qm::AppContext context(services, mainActor.get_executor(),
                           qm::AppContext::desktop(services, mainActor.get_executor()));

    QQmlApplicationEngine engine;
    qm::setUpViewEngine(engine);
    qm::ProductSite::useWebHost(engine, webHost);
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&context)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    context.showTray(engine);
    QObject::connect(&instance, &qm::SingleInstance::showRequested, context.shell(), &qm::AppShell::showMainWindow);
    QObject::connect(&endSignals, &qm::TerminationSignals::requested, context.shell(), &qm::AppShell::requestQuit);
    // After an update: quit through the quit gate (the tunnel is already
    // down), then start the new build.
    QObject::connect(context.backends().updates.get(), &qm::UpdateEngine::relaunchRequested, context.shell(),
                     [&relaunch, &context] {
                         relaunch = QCoreApplication::applicationFilePath().toStdString();
                         context.shell()->requestQuit();
                     });
    return QApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Started by a browser: one native-messaging exchange, before any GUI object.
    if (qm::stringArrayContains(qm::browserBridgeArgument, qm::argumentList(argc, argv))) {
        qm::runBrowserBridgeHost();
    }
    std::string relaunch;
    const int status = runApp(argc, argv, relaunch);
    if (relaunch.empty()) return status;
    ::execv(relaunch.c_str(), argv);
    std::fprintf(stderr, "quillmere: cannot start the updated app: %s\n", std::strerror(errno));
    return 1;
}
