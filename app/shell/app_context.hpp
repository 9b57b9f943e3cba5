// The app's objects over its core services, made in one place: the program's
// main, the screenshot tool and the view tests build an AppContext and hand
// it to the views, so every screen finds the same objects wired the same way.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/core/qt_executor.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/node_probe.hpp"

namespace qm {

class AppStore;
class CoreServices;
class ExtensionActivator;
class PhotoSources;
class PimAlertPresenter;
class PimAPI;
struct PimServices;
class PimBillingStore;
class PimCommunityModel;
class PimImageCache;
class PushDelegate;
class SupportNavigation;
class TunnelManagerClient;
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
    Q_PROPERTY(qm::VPNModel* model READ model CONSTANT)
    Q_PROPERTY(qm::PimBillingStore* billing READ billing CONSTANT)
    Q_PROPERTY(qm::SupportNavigation* support READ support CONSTANT)
    // The alerts C++ code asks for; the main window shows them.
    Q_PROPERTY(qm::PimAlertPresenter* alerts READ alerts CONSTANT)
    // Reads of the photos the user chooses, off the Qt thread.
    Q_PROPERTY(qm::PhotoSources* photos READ photos CONSTANT)
    // The community's state, which the community screens share.
    Q_PROPERTY(qm::PimCommunityModel* communityModel READ communityModel CONSTANT)

public:
    // The platform services the objects run over: the desktop's own in the
    // program, stand-ins in the screenshot tool and the tests.
    struct Backends {
        std::shared_ptr<TunnelManagerClient> tunnels;
        std::shared_ptr<ExtensionActivator> activator;
        DirectSystemExtension::Location location;
        std::shared_ptr<UserNotifier> notifier;
        std::shared_ptr<PushDelegate> push;
        std::shared_ptr<AppStore> appStore;
        // Makes the server list's probe connections; empty: TCP to the node.
        NodeProbe::StreamFactory probeStream;
        // Where control-plane requests go; absent: the services' own.
        std::optional<AccessAPI::Requests> requests;
    };

    // The desktop's services: the daemon at its socket, systemd activation,
    // freedesktop notifications, no app store.
    static Backends desktop(CoreServices& services, QtExecutor executor);
    // Nothing outside the process is reached: no daemon answers at `socket`,
    // activation is scripted and notifications are recorded.
    static Backends offline(CoreServices& services, QtExecutor executor, const std::string& socket);

    AppContext(CoreServices& services, QtExecutor executor, Backends backends, QObject* parent = nullptr);
    ~AppContext() override;

    CoreServices& services() const noexcept { return services_; }
    QtExecutor executor() const noexcept { return executor_; }
    const Backends& backends() const noexcept { return backends_; }

    VPNModel* model() const noexcept { return model_.get(); }
    PimBillingStore* billing() const noexcept { return billing_.get(); }
    SupportNavigation* support() const noexcept { return support_.get(); }
    const std::shared_ptr<PimImageCache>& photoCache() const noexcept { return photoCache_; }
    PimAlertPresenter* alerts() const noexcept { return alerts_.get(); }
    PhotoSources* photos() const noexcept { return photos_.get(); }
    // The community routine the screens share (presence report, support,
    // community, profile): over the app's control-plane requests, the device
    // access in its shared store and its photo cache.
    PimAPI community() const;
    // The one community model, over that routine and the user defaults.
    PimCommunityModel* communityModel() const noexcept { return communityModel_.get(); }

private:
    CoreServices& services_;
    QtExecutor executor_;
    Backends backends_;
    std::shared_ptr<SupportNavigation> support_;
    std::shared_ptr<PimImageCache> photoCache_;
    std::unique_ptr<PimBillingStore> billing_;
    std::shared_ptr<const PimServices> community_;
    std::unique_ptr<PimAlertPresenter> alerts_;
    std::unique_ptr<PhotoSources> photos_;
    std::unique_ptr<PimCommunityModel> communityModel_;
    // Made last and dropped first: it reaches everything above.
    std::unique_ptr<VPNModel> model_;
};

}  // namespace qm
