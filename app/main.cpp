// The `quillmere` program: the app with its main window.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "app/browserbridge/browser_bridge_entry.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/desktop_portal.hpp"
#include "app/shell/view_engine.hpp"
#include "platform/core/process_identity.hpp"
#include "shared/connectionstate/core_services.hpp"

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

int main(int argc, char* argv[]) {
    // Started by a browser: one native-messaging exchange, before any GUI object.
    if (qm::stringArrayContains(qm::browserBridgeArgument, qm::argumentList(argc, argv))) {
        qm::runBrowserBridgeHost();
    }

    // The app's services, first in and last out.
    qm::CoreServices::Options options;
    options.identity = qm::ProcessIdentity::standard(qm::ProcessRole::app);
    options.numericEntryHost = QUILLMERE_FALLBACK_HOST;
    qm::CoreServices services(std::move(options));

    // The file dialog is the desktop portal's where one runs.
    qm::useDesktopPortalWhereRunning();
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Quillmere"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Квиллмир"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quillmere"));

    // The main actor: the Qt thread, where the models and their tasks run.
    qm::QtExecutionContext mainActor;
    // The app's objects over the desktop's services.
    qm::AppContext context(services, mainActor.get_executor(),
                           qm::AppContext::desktop(services, mainActor.get_executor()));

    QQmlApplicationEngine engine;
    qm::setUpViewEngine(engine);
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&context)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}
