// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include "app/shell/app_context.hpp"

#include "app/billing/pim_billing_store.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/shell/desktop_push_delegate.hpp"
#include "app/shell/photo_sources.hpp"
#include "app/shell/pim_alert.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/dbus_systemd_units.hpp"
#include "app/system/freedesktop_user_notifier.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/scripted_extension_activator.hpp"
#include "app/system/systemd_extension_activator.hpp"
#include "platform/appstore/no_app_store.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {

AppContext::Backends AppContext::desktop(CoreServices& services, QtExecutor executor) {
    Backends backends;
    backends.tunnels = std::make_shared<TunnelManagerClient>(services.runtime().executor());
    backends.activator = std::make_shared<SystemdExtensionActivator>(
        executor, services.runtime().timers(), backends.tunnels, std::make_shared<DBusSystemdUnits>());
    backends.location = DirectSystemExtension::currentLocation();
    backends.notifier = std::make_shared<FreedesktopUserNotifier>(executor, services.runtime().timers());
    return backends;
}

AppContext::Backends AppContext::offline(CoreServices& services, QtExecutor executor, const std::string& socket) {
    Backends backends;
    backends.tunnels = std::make_shared<TunnelManagerClient>(services.runtime().executor(), socket);
    backends.activator = std::make_shared<ScriptedExtensionActivator>(executor);
    backends.notifier = std::make_shared<RecordingUserNotifier>();
    return backends;
}

AppContext::AppContext(CoreServices& services, QtExecutor executor, Backends backends, QObject* parent)
    : QObject(parent), services_(services), executor_(executor), backends_(std::move(backends)) {
    if (!backends_.push) backends_.push = std::make_shared<DesktopPushDelegate>();
    if (!backends_.appStore) backends_.appStore = std::make_shared<NoAppStore>();
    if (!backends_.requests) backends_.requests = services_.requests();

    support_ = std::make_shared<SupportNavigation>();
    photoCache_ = PimImageCache::create(
        {services_.runtime().executor(), PimImageCache::standardRoot(services_.identity().places),
         services_.sharedClock()});
    billing_ = std::make_unique<PimBillingStore>(PimBillingStore::Services{
        executor_, backends_.appStore, [&services] { return hasVPNDataConsent(services.defaults()); },
        [requests = *backends_.requests, store = services_.sharedStore()] { return ensureDeviceAccess(requests, store); },
        *backends_.requests, services_.sharedStore()});

    community_ = makePimServices(*backends_.requests, services_.sharedStore(), photoCache_);
    alerts_ = std::make_unique<PimAlertPresenter>(executor_);
    photos_ = std::make_unique<PhotoSources>();
    communityModel_ = std::make_unique<PimCommunityModel>(community(), services_.defaults(), executor_);

    VPNModel::Connections connections;
    connections.tunnels = backends_.tunnels;
    connections.systemExtension = std::make_shared<DirectSystemExtension>(backends_.activator, backends_.location);
    connections.notifier = backends_.notifier;
    connections.support = support_;
    connections.push = backends_.push;
    connections.photoCache = photoCache_;
    connections.billing = billing_.get();
    connections.probeStream = backends_.probeStream;
    connections.requests = *backends_.requests;
    model_ = std::make_unique<VPNModel>(services_, executor_, connections);
}

PimAPI AppContext::community() const { return PimAPI(community_); }

AppContext::~AppContext() {
    model_.reset();
    communityModel_.reset();
    billing_.reset();
}

}  // namespace qm
