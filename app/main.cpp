// The `quillmere` program: the app with its main window.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "app/billing/pim_billing_store.hpp"
#include "app/browserbridge/browser_bridge_entry.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/desktop_push_delegate.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/dbus_systemd_units.hpp"
#include "app/system/freedesktop_user_notifier.hpp"
#include "app/system/systemd_extension_activator.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "app/shell/view_engine.hpp"
#include "platform/appstore/no_app_store.hpp"
#include "platform/core/process_identity.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

int main(int argc, char* argv[]) {
    // Started by a browser: one native-messaging exchange, before any GUI object.
    if (qm::stringArrayContains(qm::browserBridgeArgument, qm::argumentList(argc, argv))) {
        qm::runBrowserBridgeHost();
    }

    // The app's services, first in and last out.
    qm::CoreServices::Options options;
    options.identity = qm::ProcessIdentity::standard(qm::ProcessRole::app);
    qm::CoreServices services(std::move(options));

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Quillmere"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Квиллмир"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quillmere"));

    // The main actor: the Qt thread, where the model and its tasks run.
    qm::QtExecutionContext mainActor;
    // The tunnel daemon's client, the tunnel service's activation and the
    // desktop's notifications, for the connection model.
    qm::VPNModel::Connections connections;
    connections.tunnels = std::make_shared<qm::TunnelManagerClient>(services.runtime().executor());
    connections.systemExtension = std::make_shared<qm::DirectSystemExtension>(
        std::make_shared<qm::SystemdExtensionActivator>(mainActor.get_executor(), services.runtime().timers(),
                                                        connections.tunnels, std::make_shared<qm::DBusSystemdUnits>()),
        qm::DirectSystemExtension::currentLocation());
    connections.notifier =
        std::make_shared<qm::FreedesktopUserNotifier>(mainActor.get_executor(), services.runtime().timers());
    connections.support = std::make_shared<qm::SupportNavigation>();
    // The billing store, the photo cache and the push registration, which
    // signing in and out reach.
    qm::PimBillingStore billing(qm::PimBillingStore::Services{
        mainActor.get_executor(), std::make_shared<qm::NoAppStore>(),
        [&services] { return qm::hasVPNDataConsent(services.defaults()); },
        [&services] { return qm::ensureDeviceAccess(services.requests(), services.sharedStore()); }, services.requests(),
        services.sharedStore()});
    connections.billing = &billing;
    connections.photoCache = qm::PimImageCache::create({services.runtime().executor(),
                                                        qm::PimImageCache::standardRoot(services.identity().places),
                                                        services.sharedClock()});
    connections.push = std::make_shared<qm::DesktopPushDelegate>();
    connections.requests = services.requests();
    qm::VPNModel model(services, mainActor.get_executor(), connections);

    QQmlApplicationEngine engine;
    qm::setUpViewEngine(engine);
    engine.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)}});
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}
