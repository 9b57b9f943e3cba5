// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include "app/shell/app_context.hpp"

#include <QApplication>
#include <QPointer>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/desktop_push_delegate.hpp"
#include "app/shell/direct_app_updater.hpp"
#include "app/shell/desktop_update_engine.hpp"
#include "app/shell/update_engine.hpp"
#include "app/shell/update_window.hpp"
#include "app/shell/url_opener.hpp"
#include "app/shell/pending_report_loop.hpp"
#include "app/shell/photo_sources.hpp"
#include "app/shell/pim_alert.hpp"
#include "app/shell/push_registration_state.hpp"
#include "app/shell/recording_url_opener.hpp"
#include "app/shell/tray_panel.hpp"
#include "app/support/support_navigation.hpp"
#include "app/support/support_notifications.hpp"
#include "app/system/dbus_systemd_units.hpp"
#include "app/system/fake_camera.hpp"
#include "app/system/qt_camera.hpp"
#include "app/system/desktop_push_client.hpp"
#include "app/system/desktop_push_registrar.hpp"
#include "app/system/freedesktop_user_notifier.hpp"
#include "app/system/notification_permission.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/scripted_extension_activator.hpp"
#include "app/system/systemd_extension_activator.hpp"
#include "platform/appstore/no_app_store.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {

// Chooses the real desktop implementations. Fields left unset here, such as the app store, the
// push parts and the URL opener, are filled in by the constructor.
AppContext::Backends AppContext::desktop(CoreServices& services, QtExecutor executor) {
    Backends backends;
    backends.tunnels = std::make_shared<TunnelManagerClient>(services.runtime().executor());
    // The activator shares the tunnel client stored in the set, so both work through one object.
    backends.activator = std::make_shared<SystemdExtensionActivator>(
        executor, services.runtime().timers(), backends.tunnels, std::make_shared<DBusSystemdUnits>());
    backends.location = DirectSystemExtension::currentLocation();
    // The notifier below receives this same permission object. That is how the question the
    // constructor installs on it later also serves the notifier.
    backends.notificationPermission = std::make_shared<NotificationPermission>(services.defaults());
    backends.notifier = std::make_shared<FreedesktopUserNotifier>(executor, services.runtime().timers(),
                                                                  backends.notificationPermission);
    backends.updates = makeDesktopUpdateEngine(services, executor);
    backends.camera = std::make_shared<QtCamera>();
    return backends;
}

AppContext::Backends AppContext::offline(CoreServices& services, QtExecutor executor, const std::string& socket) {
    Backends backends;
    backends.tunnels = std::make_shared<TunnelManagerClient>(services.runtime().executor(), socket);
    backends.activator = std::make_shared<ScriptedExtensionActivator>(executor);
    backends.notifier = std::make_shared<RecordingUserNotifier>();
    backends.camera = std::make_shared<FakeCamera>();
    backends.urlOpener = std::make_shared<RecordingUrlOpener>();
    return backends;
}

UpdateWindow* AppContext::updateWindow() const { return backends_.updates->window(); }

// Fills the backends the caller left empty, then builds the app's objects in order of dependence:
// later ones take pointers to or copies of earlier ones, and the model comes last because its
// connections gather most of them. Moving a step up can hand an empty pointer to an object that
// keeps it.
AppContext::AppContext(CoreServices& services, QtExecutor executor, Backends backends, QObject* parent)
    : QObject(parent), services_(services), executor_(executor), backends_(std::move(backends)) {
    if (!backends_.notificationPermission) {
        backends_.notificationPermission = std::make_shared<NotificationPermission>(services_.defaults());
    }
    if (!backends_.pushRegistrar) backends_.pushRegistrar = std::make_shared<DesktopPushRegistrar>(executor_);
    if (!backends_.pushClient) backends_.pushClient = std::make_shared<DesktopPushClient>();
    if (!backends_.appStore) backends_.appStore = std::make_shared<NoAppStore>();
    // From here on the requests backend is dereferenced without a check, so it has to be filled
    // before the push delegate is built.
    if (!backends_.requests) backends_.requests = services_.requests();
    if (!backends_.updates) backends_.updates = std::make_shared<ScriptedUpdateEngine>(false);
    if (!backends_.camera) backends_.camera = std::make_shared<QtCamera>();
    if (!backends_.urlOpener) backends_.urlOpener = std::make_shared<DesktopUrlOpener>();

    support_ = std::make_shared<SupportNavigation>();
    pushRegistration_ = std::make_unique<PushRegistrationState>();
    // A caller that supplies its own push backend gets no delegate: pushDelegate_ stays empty, and
    // pushRegistration_ is not passed to one.
    if (!backends_.push) {
        // The delegate of the notifier too: a click brings the window forward.
        pushDelegate_ = std::make_shared<DesktopPushDelegate>(
            DesktopPushDelegate::Services{executor_, services_.defaults(), services_.sharedStore(), *backends_.requests,
                                          backends_.notifier, backends_.pushRegistrar, backends_.pushClient, support_,
                                          [this] { shell_->showMainWindow(); }, {}},
            *pushRegistration_);
        // Runs while shell_ is still empty. The window callback above looks shell_ up when it is
        // called, so it must not be called before the shell is made further down.
        pushDelegate_->applicationDidFinishLaunching();
        backends_.push = pushDelegate_;
    }
    auto reports = std::make_unique<PendingReportLoop>(
        executor_, services_.runtime().timers(),
        [this]() -> std::optional<std::string> {
            // The shell owns this loop, and the model is made after the shell and destroyed before
            // it. The loop can therefore ask while there is no model; that, like a model without
            // an access, yields no token.
            if (!model_ || !model_->access()) return std::nullopt;
            return model_->access()->token;
        },
        [this](std::string token) { return services_.report()->submitPending(*backends_.requests, std::move(token)); });
    shell_ = std::make_unique<AppShell>(executor_, backends_.push, std::move(reports));
    photoCache_ = PimImageCache::create(
        {services_.runtime().executor(), PimImageCache::standardRoot(services_.identity().places),
         services_.sharedClock(), services_.logger("com.quillmere.app", "photo-cache")});
    // Consent is read again at each call, not fixed at construction. The lambda holds the services
    // by reference, so they must outlive the billing store; the device access lambda keeps its own
    // copies.
    billing_ = std::make_unique<PimBillingStore>(PimBillingStore::Services{
        executor_, backends_.appStore, [&services] { return hasVPNDataConsent(services.defaults()); },
        [requests = *backends_.requests, store = services_.sharedStore()] { return ensureDeviceAccess(requests, store); },
        *backends_.requests, services_.sharedStore()});

    // Must precede the community model and the support notifications, which both receive
    // community(), a wrapper around this value.
    community_ = makePimServices(*backends_.requests, services_.sharedStore(), photoCache_);
    alerts_ = std::make_unique<PimAlertPresenter>(executor_);
    // The notification permission is asked once, in an alert over the main window.
    backends_.notificationPermission->setQuestion(
        [alerts = QPointer<PimAlertPresenter>(alerts_.get())]() -> boost::asio::awaitable<std::optional<bool>> {
            // The permission object is shared and may outlive the presenter. The QPointer is then
            // null, and the question ends without an answer.
            if (!alerts) co_return std::nullopt;
            PimAlertPresenter::Alert question;
            question.title = NotificationPermission::questionTitle();
            question.message = NotificationPermission::questionMessage();
            question.buttons = {{NotificationPermission::allowButton(), PimAlertButton::Normal},
                                {NotificationPermission::denyButton(), PimAlertButton::Cancel}};
            const int answer = co_await alerts->ask(std::move(question));
            // A negative result means that no button was chosen. It is passed on as no answer,
            // which the caller can tell apart from a refusal.
            if (answer < 0) co_return std::nullopt;
            // The answer is an index into the buttons listed above: 0 is allow, 1 is deny.
            // Reordering that list would turn refusals into consent.
            co_return answer == 0;
        });
    // Receives the alert presenter as a plain pointer, so the presenter must exist by now. The
    // shell in turn gets a plain pointer to the updater and does not own it.
    updater_ = std::make_unique<DirectAppUpdater>(executor_, backends_.updates, alerts_.get());
    shell_->setUpdater(updater_.get());
    photos_ = std::make_unique<PhotoSources>();
    communityModel_ = std::make_unique<PimCommunityModel>(community(), services_.defaults(), executor_);
    // The gates are functions, so each condition is evaluated when asked and a later sign-in,
    // consent or opened chat counts without rebuilding anything.
    SupportNotifications::Gates gates;
    // A plain pointer: the registration state must live as long as the notifications. The
    // destructor resets the notifications explicitly while the state still exists.
    gates.pushRegistered = [state = pushRegistration_.get()] { return state->registered(); };
    gates.consented = [defaults = services_.defaults()] { return hasVPNDataConsent(defaults); };
    gates.chatShown = [support = support_] { return support->presented(); };
    gates.accessStored = [store = services_.sharedStore()] {
        try {
            // Only the presence of an active entry counts; its content is not examined here.
            return store.loadData(SharedSecureStore::Account::active).has_value();
        } catch (const Error&) {
            return false;  // an unreadable store holds no access for the poll
        }
    };
    supportNotifications_ = std::make_unique<SupportNotifications>(
        community(), executor_, services_.runtime().timers(), backends_.notifier, std::move(gates));

    VPNModel::Connections connections;
    connections.tunnels = backends_.tunnels;
    // The location is set by desktop() but not by offline(), where it keeps its default value.
    connections.systemExtension = std::make_shared<DirectSystemExtension>(backends_.activator, backends_.location);
    connections.notifier = backends_.notifier;
    connections.support = support_;
    connections.push = backends_.push;
    connections.photoCache = photoCache_;
    // Billing and, below, the updater are lent as plain pointers, unlike the shared backends. Both
    // must stay alive until the model is gone.
    connections.billing = billing_.get();
    connections.probeStream = backends_.probeStream;
    connections.requests = *backends_.requests;
    connections.updater = updater_.get();
    model_ = std::make_unique<VPNModel>(services_, executor_, connections);
}

// Wraps community_ anew on each call, so it is of use only once the constructor has set that
// member.
PimAPI AppContext::community() const { return PimAPI(community_); }

// Takes the objects down users first, instead of leaving the order to the member declarations.
// Members not named here go afterwards, in the reverse order of their declaration.
AppContext::~AppContext() {
    // The permission object is shared with the notifier and can live on, so the question that
    // leads to this context's alerts is removed first.
    backends_.notificationPermission->setQuestion({});
    // The tray was built on references to the model and the shell, so it has to go before either
    // of them.
    tray_.reset();
    // The model holds a plain pointer to the billing store, so it is destroyed before billing_ is
    // reset below.
    model_.reset();
    supportNotifications_.reset();
    communityModel_.reset();
    billing_.reset();
    // The shell goes after the model, and the report loop it owns ends with it. Until then the
    // loop finds model_ empty and gets no token.
    shell_.reset();
}

// Needs a running QApplication; with a plain core application, or where no tray is available, it
// returns null and the app goes on without an item.
TrayPanel* AppContext::showTray(QQmlEngine& engine) {
    // A repeated call returns the existing panel and ignores the engine passed, so there is one
    // tray item per context.
    if (tray_) return tray_.get();
    // The tray's menu is a widget, and the item needs a desktop that shows one.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || !TrayPanel::available()) return nullptr;
    tray_ = std::make_unique<TrayPanel>(*model_, *shell_, engine, this);
    return tray_.get();
}

}  // namespace qm
