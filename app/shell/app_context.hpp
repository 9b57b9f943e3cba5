// The app's objects over its core services, made in one place: the program's
// main, the screenshot tool and the view tests build an AppContext and hand
// it to the views, so every screen finds the same objects wired the same way.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

#include "app/core/qt_executor.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/node_probe.hpp"

namespace qm {

class AppShell;
class AppStore;
class CoreServices;
class DesktopPushDelegate;
class DirectAppUpdater;
class ExtensionActivator;
class PhotoSources;
class PimCamera;
class PimAlertPresenter;
class PimAPI;
struct PimServices;
class NotificationPermission;
class PimBillingStore;
class PimCommunityModel;
class PimImageCache;
class PushClient;
class PushDelegate;
class PushRegistrar;
class PushRegistrationState;
class SupportNavigation;
class TrayPanel;
class SupportNotifications;
class TunnelManagerClient;
class UpdateEngine;
class UpdateWindow;
class UrlOpener;
class UserNotifier;
class VPNModel;

// Lives on the Qt thread and outlives every view it is handed to. What it
// makes, it owns; the core services and the Qt executor outlive it. New
// app-wide objects (a screen's shared model, a routine several screens use)
// are added here as members with a CONSTANT property, not wired in main.
class AppContext : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes its one AppContext and hands it to the views.")
    Q_MOC_INCLUDE("app/billing/pim_billing_store.hpp")
    Q_MOC_INCLUDE("app/community/views/pim_community_model.hpp")
    Q_MOC_INCLUDE("app/connection/vpn_model.hpp")
    Q_MOC_INCLUDE("app/shell/photo_sources.hpp")
    Q_MOC_INCLUDE("app/shell/pim_alert.hpp")
    Q_MOC_INCLUDE("app/support/support_navigation.hpp")
    Q_MOC_INCLUDE("app/shell/app_shell.hpp")
    Q_MOC_INCLUDE("app/shell/direct_app_updater.hpp")
    Q_MOC_INCLUDE("app/shell/update_window.hpp")
    Q_MOC_INCLUDE("app/shell/push_registration_state.hpp")
    Q_MOC_INCLUDE("app/system/notification_permission.hpp")
    Q_MOC_INCLUDE("app/support/support_notifications.hpp")
    Q_PROPERTY(qm::VPNModel* model READ model CONSTANT)
    Q_PROPERTY(qm::PimBillingStore* billing READ billing CONSTANT)
    Q_PROPERTY(qm::SupportNavigation* support READ support CONSTANT)
    // The unread-reply poll the window's root runs while it is shown.
    Q_PROPERTY(qm::SupportNotifications* supportNotifications READ supportNotifications CONSTANT)
    // The alerts C++ code asks for; the main window shows them.
    Q_PROPERTY(qm::PimAlertPresenter* alerts READ alerts CONSTANT)
    // Reads of the photos the user chooses, off the Qt thread.
    Q_PROPERTY(qm::PhotoSources* photos READ photos CONSTANT)
    // The community's state, which the community screens share.
    Q_PROPERTY(qm::PimCommunityModel* communityModel READ communityModel CONSTANT)
    Q_PROPERTY(qm::AppShell* shell READ shell CONSTANT)
    // The self-updater: the update command and the quit gate.
    Q_PROPERTY(qm::DirectAppUpdater* updater READ updater CONSTANT)
    // The update engine's own window; null when the engine has none.
    Q_PROPERTY(qm::UpdateWindow* updateWindow READ updateWindow CONSTANT)
    Q_PROPERTY(qm::PushRegistrationState* pushRegistration READ pushRegistration CONSTANT)
    Q_PROPERTY(qm::NotificationPermission* notificationPermission READ notificationPermission CONSTANT)

public:
    // The platform services the objects run over: the desktop's own in the
    // program, stand-ins in the screenshot tool and the tests.
    struct Backends {
        std::shared_ptr<TunnelManagerClient> tunnels;
        std::shared_ptr<ExtensionActivator> activator;
        DirectSystemExtension::Location location;
        std::shared_ptr<UserNotifier> notifier;
        // The user's notification permission, which the desktop's notifier
        // honours; absent: one over the user defaults.
        std::shared_ptr<NotificationPermission> notificationPermission;
        // The push service's registration and client; absent: this
        // desktop's, which has no push service.
        std::shared_ptr<PushRegistrar> pushRegistrar;
        std::shared_ptr<PushClient> pushClient;
        // Absent: the desktop push delegate over the above, which also
        // routes clicks on notifications.
        std::shared_ptr<PushDelegate> push;
        std::shared_ptr<AppStore> appStore;
        // Makes the server list's probe connections; empty: TCP to the node.
        NodeProbe::StreamFactory probeStream;
        // Where control-plane requests go; absent: the services' own.
        std::optional<AccessAPI::Requests> requests;
        // Finds and installs new versions; absent: none, and the update
        // command stays disabled.
        std::shared_ptr<UpdateEngine> updates;
        // The camera of the compose sheet; absent: the desktop's (Qt Multimedia).
        std::shared_ptr<PimCamera> camera;
        // Opens web pages and mail links; absent: the desktop's.
        std::shared_ptr<UrlOpener> urlOpener;
    };

    // The desktop's services: the daemon at its socket, systemd activation,
    // freedesktop notifications under the user's permission, no app store,
    // the default camera.
    static Backends desktop(CoreServices& services, QtExecutor executor);
    // Nothing outside the process is reached: no daemon answers at `socket`,
    // activation is scripted, notifications are recorded and the camera is
    // a stand-in with drawn frames (FakeCamera).
    static Backends offline(CoreServices& services, QtExecutor executor, const std::string& socket);

    AppContext(CoreServices& services, QtExecutor executor, Backends backends, QObject* parent = nullptr);
    ~AppContext() override;

    CoreServices& services() const noexcept { return services_; }
    QtExecutor executor() const noexcept { return executor_; }
    const Backends& backends() const noexcept { return backends_; }

    VPNModel* model() const noexcept { return model_.get(); }
    PimBillingStore* billing() const noexcept { return billing_.get(); }
    SupportNavigation* support() const noexcept { return support_.get(); }
    SupportNotifications* supportNotifications() const noexcept { return supportNotifications_.get(); }
    const std::shared_ptr<PimImageCache>& photoCache() const noexcept { return photoCache_; }
    PimAlertPresenter* alerts() const noexcept { return alerts_.get(); }
    PhotoSources* photos() const noexcept { return photos_.get(); }
    // The camera the camera sheet asks and takes its sessions from.
    PimCamera* camera() const noexcept { return backends_.camera.get(); }
    // The community routine the screens share (presence report, support,
    // community, profile): over the app's control-plane requests, the device
    // access in its shared store and its photo cache.
    PimAPI community() const;
    // The one community model, over that routine and the user defaults.
    PimCommunityModel* communityModel() const noexcept { return communityModel_.get(); }
    // The window's frame: hiding and showing, the pending-report loop, push
    // on each return to the front, the update command and the quit gate.
    AppShell* shell() const noexcept { return shell_.get(); }
    // Linked by the connection model when it loads its saved state.
    DirectAppUpdater* updater() const noexcept { return updater_.get(); }
    UpdateWindow* updateWindow() const;
    PushRegistrationState* pushRegistration() const noexcept { return pushRegistration_.get(); }
    NotificationPermission* notificationPermission() const noexcept { return backends_.notificationPermission.get(); }
    // The push delegate made here; null when the backends brought their own.
    DesktopPushDelegate* pushDelegate() const noexcept { return pushDelegate_.get(); }
    // Where the screens open web pages and mail links.
    const std::shared_ptr<UrlOpener>& urlOpener() const noexcept { return backends_.urlOpener; }

    // Makes the tray item, its popup's views from `engine`, where the desktop
    // shows tray items and the program is a widget application; null
    // otherwise (the main window is then the only way in). Once.
    TrayPanel* showTray(QQmlEngine& engine);
    TrayPanel* tray() const noexcept { return tray_.get(); }

private:
    CoreServices& services_;
    QtExecutor executor_;
    Backends backends_;
    std::shared_ptr<SupportNavigation> support_;
    std::unique_ptr<PushRegistrationState> pushRegistration_;
    std::shared_ptr<DesktopPushDelegate> pushDelegate_;
    std::unique_ptr<AppShell> shell_;
    std::shared_ptr<PimImageCache> photoCache_;
    std::unique_ptr<PimBillingStore> billing_;
    std::shared_ptr<const PimServices> community_;
    std::unique_ptr<PimAlertPresenter> alerts_;
    std::unique_ptr<DirectAppUpdater> updater_;
    std::unique_ptr<PhotoSources> photos_;
    std::unique_ptr<PimCommunityModel> communityModel_;
    std::unique_ptr<SupportNotifications> supportNotifications_;
    // Made last and dropped first: it reaches everything above.
    std::unique_ptr<VPNModel> model_;
    std::unique_ptr<TrayPanel> tray_;
};

}  // namespace qm
