/*
 * Runs the app's connection: user actions become coroutines on an executor bound to the model, and
 * the tunnel's status becomes the flags and texts the views show. An ordinary connect goes through
 * performConnect(), applyServerMode() and prepareConnection(), which configures and starts the
 * tunnel; a mode switch stops the old tunnel first and then joins the same path.
 * handleStatusChange() is where the status turns into published state. intentionalStop_,
 * observedActive_ and disconnectErrorGeneration_ tell a stop of our own from a dropped tunnel.
 * Since other handlers run during a co_await, coroutines check cancellation and the held access
 * token again before they store or start something.
 */
#include "app/connection/vpn_model.hpp"

#include <QPointer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/connection/connection_texts.hpp"
#include "app/connection/tunnel_secret_item.hpp"
#include "app/connection/vpn_model_defaults.hpp"
#include "app/shell/direct_app_updater.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "app/shell/push_delegate.hpp"
#include "app/system/user_notifier.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/net/net_error.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/reserve_bootstrap.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
using tunnelhost::TunnelStatus;
namespace Texts = ConnectionTexts;
using namespace VPNModelDefaults;

namespace {

constexpr std::string_view credentialsErrorDomain = "com.quillmere.direct.credentials";
// The daily free warning comes this long before the free time ends.
constexpr double dailyFreeWarningLead = 120;


// The cast cuts fractions of a millisecond off: 1.2345 s gives 1234 ms.
QDateTime toDateTime(const Date& date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.unixSeconds() * 1000.0), Qt::UTC);
}

// The diagnostics code and kind of a system status.
struct StatusRow {
    std::string_view code;
    std::string_view kind;
    // The text for the user, which handleStatusChange() publishes as status_; the two fields above
    // go to diagnostics.
    std::string_view word;
};
// The line after the switch catches a value outside the enumerators and treats it like invalid.
// Reasserting and disconnecting are recorded with the kind "connect", so the kind alone does not
// tell which way the tunnel is moving; the code does.
StatusRow statusRow(TunnelStatus status) {
    switch (status) {
        case TunnelStatus::invalid: return {"system_invalid", "stop", Texts::statusOff};
        case TunnelStatus::disconnected: return {"system_disconnected", "stop", Texts::statusOff};
        case TunnelStatus::connecting: return {"system_connecting", "connect", Texts::statusConnecting};
        case TunnelStatus::connected: return {"system_connected", "ready", Texts::statusConnected};
        case TunnelStatus::reasserting: return {"system_reasserting", "connect", Texts::statusReasserting};
        case TunnelStatus::disconnecting: return {"system_disconnecting", "connect", Texts::statusDisconnecting};
    }
    return {"system_invalid", "stop", Texts::statusOff};
}

// Runs a task of the model that must not fail; a failure escaping it is a
// fault of the model, reported where the runtime reports handler failures.
void spawnDetached(const QtExecutor& executor, asio::awaitable<void> work) {
    // No handle is kept, so the model cannot cancel this work later. That is why
    // fetchDisconnectError() carries a generation and scheduleDailyFreeWarning() looks at the
    // state again after its waits.
    asio::co_spawn(executor, std::move(work), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

}  // namespace

// --- Free functions ---

QString nodeDisplayName(const QString& id) {
    // The first non-empty piece of the id decides, in lower case: "DE-fra-1" gives "de" and so
    // Germany. The piece must match a table entry in full, so "usa-1" ends at the general name, as
    // does an empty id.
    const QStringList pieces = id.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    const QString key = (pieces.isEmpty() ? id : pieces.first()).toLower();
    static const std::pair<const char*, const char*> table[] = {
        {"us", "🇺🇸 США"},       {"de", "🇩🇪 Германия"},  {"pl", "🇵🇱 Польша"},    {"nl", "🇳🇱 Нидерланды"},
        {"ee", "🇪🇪 Эстония"},   {"lv", "🇱🇻 Латвия"},    {"kz", "🇰🇿 Казахстан"}, {"fi", "🇫🇮 Финляндия"},
        {"at", "🇦🇹 Австрия"},   {"ru", "🇷🇺 Россия"},    {"lt", "🇱🇹 Литва"},
    };
    for (const auto& [prefix, name] : table) {
        if (key == QLatin1String(prefix)) return QString::fromUtf8(name);
    }
    return QStringLiteral("🌍 Сервер");
}

bool hasBundledControlConfiguration(const ProcessIdentity& identity) {
    // connect() and toggleConnection() ask for activation only when this resource is present, and
    // configureTunnel() throws when it is absent.
    return identity.resource(AccessAPI::controlResource).has_value();
}

QString tunnelErrorMessage(const Error& error) {
    // The exhausted-traffic code has to be tested before the domain, because the next line would
    // give that same error the general text. The domain is searched as a substring, so a longer
    // domain that contains "OstaError" gets the general text too.
    if (error.is(OstaError::domain, OstaError::trafficExhaustedCode)) return text(Texts::trafficExhausted);
    if (error.domain().find("OstaError") != std::string::npos) return text(Texts::tunnelFailed);
    // The platform's "peer closed without close_notify" (-9816) is our
    // isClosedWithoutNotify() condition.
    if (isClosedWithoutNotify(error)) return text(Texts::tlsClosedByServer);
    return QString::fromStdString(error.text());
}

// --- Construction ---

VPNModel::VPNModel(CoreServices& services, QtExecutor executor, Connections connections, QObject* parent)
    : QObject(parent), services_(services), executor_(executor.boundTo(this)), connections_(std::move(connections)) {
    // An unknown stored mode reads as services, while a missing one leaves startMode_ at its
    // initial value. The fields are set without signals, since nobody can be connected to an
    // object still under construction.
    const auto& defaults = services_.defaults();
    if (auto stored = defaults.string(startModeKey).value) {
        startMode_ = modeFromRawValue(*stored).value_or(ConnectionMode::services);
    }
    reserveSelected_ = defaults.boolean(reserveSelectedKey).value.value_or(false);
    preferredNodeID_ = QString::fromStdString(defaults.string(preferredNodeKey).value.value_or(""));
}

VPNModel::~VPNModel() {
    startTask_.cancel();
    progressTask_.cancel();
    directSyncTask_.cancel();
}

const DefaultsStore& VPNModel::defaults() const noexcept { return services_.defaults(); }

// These texts are stored in the user defaults by saveStartMode() and also go to diagnostics.
// Renaming one would make a choice stored under the old text read as services at the next start.
std::string_view VPNModel::rawValue(ConnectionMode mode) noexcept {
    switch (mode) {
        case ConnectionMode::services: return "services";
        case ConnectionMode::full: return "full";
        case ConnectionMode::reserve: return "reserve";
        case ConnectionMode::smart: return "smart";
    }
    return "services";
}

std::optional<VPNModel::ConnectionMode> VPNModel::modeFromRawValue(std::string_view text) noexcept {
    // The search goes through rawValue(), so the two directions cannot drift apart. A new mode
    // must be added to this list as well, or its stored text is not recognised.
    for (auto mode : {ConnectionMode::services, ConnectionMode::full, ConnectionMode::reserve, ConnectionMode::smart}) {
        if (rawValue(mode) == text) return mode;
    }
    return std::nullopt;
}

Date VPNModel::now() const { return services_.clock().now(); }

VPNModel::ConnectionMode VPNModel::activeMode() const {
    // The order is the priority: reserve wins over smart, smart over the full tunnel, and services
    // is what remains. With smartMode true and an hour of full tunnel left, the answer is smart.
    // The full mode ends by the clock, and the comparison is strict: at exactly fullTunnelUntil_
    // the answer is already services. startMode_ plays no part; it is the mode chosen for the next
    // start.
    if (reserveSelected_) return ConnectionMode::reserve;
    if (access_ && access_->configuration.smartMode == true) return ConnectionMode::smart;
    if (fullTunnelUntil_.value_or(Date::distantPast()) > now()) return ConnectionMode::full;
    return ConnectionMode::services;
}

// --- Values for the views ---

QString VPNModel::connectionProgressValue() const { return connectionProgress_.value_or(QString()); }
QString VPNModel::connectionChangeLabelValue() const { return connectionChangeLabel_.value_or(QString()); }
QString VPNModel::errorValue() const { return error_.value_or(QString()); }
QString VPNModel::activationErrorValue() const { return activationError_.value_or(QString()); }
QDateTime VPNModel::accessExpiresAtValue() const { return accessExpiresAt_ ? toDateTime(*accessExpiresAt_) : QDateTime(); }
QDateTime VPNModel::fullTunnelUntilValue() const { return fullTunnelUntil_ ? toDateTime(*fullTunnelUntil_) : QDateTime(); }
QDateTime VPNModel::emailRetryAtValue() const { return toDateTime(emailRetryAt_); }

QVariantMap VPNModel::dailyFreeStatusValue() const {
    if (!dailyFreeStatus_) return {};
    return {{QStringLiteral("enabled"), dailyFreeStatus_->enabled},
            {QStringLiteral("secondsRemaining"), static_cast<qlonglong>(dailyFreeStatus_->secondsRemaining)}};
}

QVariantMap VPNModel::appleChallengeValue() const {
    if (!appleChallenge_) return {};
    return {{QStringLiteral("id"), QString::fromStdString(appleChallenge_->id)}};
}

QVariantMap VPNModel::emailChallengeValue() const {
    if (!emailChallenge_) return {};
    return {{QStringLiteral("id"), QString::fromStdString(emailChallenge_->id)},
            {QStringLiteral("retryAfter"), static_cast<qlonglong>(emailChallenge_->retryAfter)}};
}

QVariantList VPNModel::nodeStatusesValue() const {
    QVariantList rows;
    for (const auto& node : nodeStatuses_) {
        QVariantMap row{{QStringLiteral("id"), QString::fromStdString(node.id)},
                        {QStringLiteral("host"), QString::fromStdString(node.host)},
                        {QStringLiteral("available"), node.available}};
        // The key is left out when there is no measurement, so a view can tell that from a latency
        // of 0.
        if (node.latencyMS) row.insert(QStringLiteral("latencyMS"), *node.latencyMS);
        rows.push_back(row);
    }
    return rows;
}

// --- Small setters ---

void VPNModel::publishReserveSelected(bool value) {
    // activeMode() looks at this flag first, so a change of it is announced under both signals.
    if (reserveSelected_ == value) return;
    reserveSelected_ = value;
    emit reserveSelectedChanged();
    emit activeModeChanged();
}

void VPNModel::setAccess(std::optional<DeviceAccess> access) {
    // The signal goes out without a comparison, because the new configuration may carry another
    // smartMode. The expiry, the guest flag and the full-tunnel time are separate fields and do
    // not follow from here; callers that learn new values publish them themselves.
    access_ = std::move(access);
    emit activeModeChanged();
}

void VPNModel::setFullTunnelUntil(std::optional<Date> value) {
    if (fullTunnelUntil_ == value) return;
    fullTunnelUntil_ = value;
    emit fullTunnelUntilChanged();
    emit activeModeChanged();
}

void VPNModel::cancelProgressTask() {
    // Cancelling merely asks the task to stop at its next suspension. Emptying the field at once
    // lets the model forget it without waiting for that.
    if (progressTask_) progressTask_.cancel();
    progressTask_ = ModelTask();
}

void VPNModel::record(const std::string& kind, const std::string& mode, const std::string& code,
                      const std::string& policy) {
    services_.diagnostics()->record(kind, "", mode, 0, "", "", code, policy, std::nullopt, std::nullopt, 1,
                                    std::nullopt);
}

void VPNModel::saveStartMode() {
    writeDefaults(startModeKey,
                  [this](DefaultsStore& defaults) { defaults.setString(startModeKey, rawValue(startMode_)); });
}

void VPNModel::writeDefaults(std::string_view key, const std::function<void(DefaultsStore&)>& write) {
    // The write goes through a copy because the services give the store out as const. A failure is
    // logged and goes no further: setStartMode() and storeReserveSelected() change the field
    // before they write, so the choice still holds for this run. `key` serves the log text here;
    // the write itself is up to the callback.
    DefaultsStore defaults = services_.defaults();
    try {
        write(defaults);
    } catch (const Error& error) {
        services_.logger("com.quillmere.app", "connection")
            .error("Cannot store " + std::string(key) + " in the user defaults: " + error.text());
    }
}

// --- Start-up ---

boost::asio::awaitable<void> VPNModel::loadSavedState() {
    // A run whose model went away meanwhile is dropped unfinished; it then
    // announces nothing.
    struct Announce {
        // The signal is sent from a destructor so that the early co_returns below announce the end
        // as well. The guard is declared before the first of them for that reason.
        QPointer<VPNModel> model;
        ~Announce() {
            if (model) emit model->savedStateLoaded();
        }
    } announce{this};
    // Without the consent nothing below may reach the service or the tunnel.
    if (!hasVPNDataConsent(services_.defaults())) co_return;

    // Without the bundled resource the stored access is not read, and the access fields stay as
    // they are; the tunnel's preferences are still loaded below.
    if (hasBundledControlConfiguration(services_.identity())) {
        std::optional<DeviceAccess> stored;
        // C++ does not allow co_await inside a catch block, so the failure is carried out of it
        // and the cancellation check follows afterwards. The other coroutines here use the same
        // pattern with an exception_ptr.
        std::optional<Error> unreadable;
        try {
            stored = services_.sharedStore().load<DeviceAccess>(SharedSecureStore::Account::active);
        } catch (const Error& error) {
            unreadable = error;
        }
        if (unreadable) {
            const bool cancelled = co_await taskCancelled();
            if (!cancelled) setError(QString::fromStdString(unreadable->text()));
            co_return;
        }
        // When the store gives no access, this is no failure: access_ becomes none, and the
        // expiry, the guest flag and the full-tunnel time are cleared along with it.
        setAccess(stored);
        publish(accessExpiresAt_, access_ ? std::optional<Date>(access_->configuration.expiresAt) : std::nullopt,
                &VPNModel::accessExpiresAtChanged);
        publish(guest_, access_ && access_->guest == true, &VPNModel::guestChanged);
        enablePush();
        setFullTunnelUntil(access_ ? access_->configuration.fullTunnelUntil : std::nullopt);
    }

    std::exception_ptr failure;
    try {
        auto managers = co_await connections_.tunnels->loadAllFromPreferences();
        // The first configuration with our provider identifier is taken and the others are
        // ignored. Without a match manager_ stays none, which tunnelStatus() reports as
        // disconnected, and configureTunnel() later makes a new one.
        manager_.reset();
        for (auto& candidate : managers) {
            if (candidate.protocolConfiguration &&
                candidate.protocolConfiguration->providerBundleIdentifier == ferrowinProviderIdentifier) {
                manager_ = std::move(candidate);
                break;
            }
        }
        // On-demand is the setting by which the system brings a tunnel up by itself. The saves in
        // this file go out with it off, and one left on in a stored configuration, or rules left
        // beside it, are removed here before the status is read.
        if (manager_ && (manager_->isOnDemandEnabled || (manager_->onDemandRules && !manager_->onDemandRules->empty()))) {
            manager_->isOnDemandEnabled = false;
            manager_->onDemandRules.reset();
            manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
        }
        // The client knows a status only once the daemon told it one.
        if (manager_) co_await connections_.tunnels->fetchStatus(manager_->identifier);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const bool cancelled = co_await taskCancelled();
        if (!cancelled) setError(QString::fromStdString(failureText(failure)));
        co_return;
    }

    handleStatusChange();
    // The call above brings in the present status without waiting for a change. The flag keeps a
    // repeated run of this coroutine from registering a second handler.
    if (!observing_) {
        observing_ = true;
        // The handler runs on the model's bound executor, so never after the model is gone.
        connections_.tunnels->onStatusChange(executor_, [model = QPointer<VPNModel>(this)](const std::string&,
                                                                                           TunnelStatus) {
            if (model) model->handleStatusChange();
        });
    }
    // Reached only with the consent given and the preferences loaded; the co_returns above leave
    // the updater unstarted and do not resume a connection after an update.
    startUpdater();
    resumeAfterUpdate();
}

void VPNModel::startLoadSavedState() { spawnDetached(executor_, loadSavedState()); }

// The push delegate's registration, asking for permission when nothing is
// decided yet; it runs unattended.
void VPNModel::enablePush() {
    if (!connections_.push) return;
    // The delegate is a parameter, not a capture: a coroutine's frame keeps its parameters,
    // whereas captures live in the lambda object, which is gone when enablePush() returns while
    // the coroutine still runs.
    auto registration = [](std::shared_ptr<PushDelegate> push) -> asio::awaitable<void> {
        co_await push->enablePush(true);
    };
    asio::co_spawn(executor_, registration(connections_.push), asio::detached);
}

// The updater takes this model and starts its engine, once per process.
void VPNModel::startUpdater() {
    if (updaterStarted_) return;
    updaterStarted_ = true;
    // The flag stops a second call on this model; linked() covers an updater that has been linked
    // already.
    if (connections_.updater && !connections_.updater->linked()) connections_.updater->link(*this, *this);
}

// --- Status tracking ---

TunnelStatus VPNModel::tunnelStatus() const {
    if (!manager_) return TunnelStatus::disconnected;
    return connections_.tunnels->status(manager_->identifier);
}

void VPNModel::handleStatusChange() {
    // Reports that still wait are submitted on each call, with the token of the access held now.
    // The work is detached, so a failure in it does not disturb the status handling.
    if (access_) {
        asio::co_spawn(
            executor_,
            services_.report()->submitPending(connections_.requests, access_->token),
            asio::detached);
    }
    const TunnelStatus status = tunnelStatus();
    const StatusRow row = statusRow(status);
    // This method is also called by hand after stops, starts and failures, so a status is recorded
    // only when it differs from the one recorded last.
    if (diagnosticSystemStatus_ != status) {
        diagnosticSystemStatus_ = status;
        record(std::string(row.kind), std::string(rawValue(startMode_)), std::string(row.code),
               intentionalStop_ ? "intentional_stop" : "automatic");
    }
    // After our own stop the system may go on reporting connected for a while. Until
    // tunnelStillUp() turns false the views see "disconnecting" and stay busy, and the early
    // return keeps the errors and the daily warning untouched. intentionalStop_ outlasts the stop
    // itself: prepareConnection() clears it, or switchTask() when no stop was asked for.
    if (intentionalStop_ && tunnelStillUp(status)) {
        publish(connected_, false, &VPNModel::connectedChanged);
        publish(recovering_, false, &VPNModel::recoveringChanged);
        publish(busy_, true, &VPNModel::busyChanged);
        publish(status_, text(Texts::statusDisconnecting), &VPNModel::statusChanged);
        return;
    }
    publish(connected_, status == TunnelStatus::connected || status == TunnelStatus::reasserting,
            &VPNModel::connectedChanged);
    // Progress lines belong to an attempt, which is over once the tunnel is connected or our own
    // stop has gone through.
    if (connected_ || intentionalStop_) {
        cancelProgressTask();
        setConnectionProgress(std::nullopt);
    }
    updateDailyFreeWarning();
    startDirectSync();
    publish(recovering_, status == TunnelStatus::reasserting, &VPNModel::recoveringChanged);
    publish(busy_, status == TunnelStatus::connecting || status == TunnelStatus::disconnecting, &VPNModel::busyChanged);
    if (status == TunnelStatus::connecting || status == TunnelStatus::connected || status == TunnelStatus::reasserting) {
        // Raising the generation makes late answers worthless: a fetch started under 4 is dropped
        // when a reconnect has made it 5. Clearing the error here also means that a caller who
        // wants to show one across this call must put it back, as finishConnectionChange() does.
        ++disconnectErrorGeneration_;
        if (!intentionalStop_) observedActive_ = true;
        setError(std::nullopt);
    }
    // Only a tunnel seen active before is asked why it ended, so a tunnel that is already down at
    // start-up brings no old error. observedActive_ is cleared first, which limits one drop to one
    // fetch however often this method is called.
    if (status == TunnelStatus::disconnected && observedActive_ && !intentionalStop_) {
        observedActive_ = false;
        if (manager_) spawnDetached(executor_, fetchDisconnectError(manager_->identifier, disconnectErrorGeneration_));
    }
    publish(status_, text(row.word), &VPNModel::statusChanged);
}

boost::asio::awaitable<void> VPNModel::fetchDisconnectError(std::string identifier, std::int64_t generation) {
    // The identifier is taken by value because the coroutine is spawned detached and outlives the
    // call that made it.
    std::optional<Error> error;
    try {
        error = co_await connections_.tunnels->fetchLastDisconnectError(identifier);
    } catch (const Error&) {
        // A failed answer changes nothing.
        co_return;
    }
    handleDisconnectError(error, generation);
}

void VPNModel::handleDisconnectError(const std::optional<Error>& error, std::int64_t generation) {
    // Things may have changed while the answer was on its way: a newer generation, a stop of our
    // own or a removed manager makes it meaningless. The next line drops it too when the tunnel is
    // up again or the stop had no error.
    if (disconnectErrorGeneration_ != generation || intentionalStop_ || !manager_) return;
    if (tunnelStatus() != TunnelStatus::disconnected || !error) return;
    setError(tunnelErrorMessage(*error));
    if (error->is(OstaError::domain, OstaError::trafficExhaustedCode)) {
        publish(trafficExhausted_, true, &VPNModel::trafficExhaustedChanged);
        spawnDetached(executor_, saveOnDemandOff());
    } else if (error->domain() == credentialsErrorDomain) {
        spawnDetached(executor_, saveOnDemandOff());
    }
}

boost::asio::awaitable<void> VPNModel::saveOnDemandOff() {
    if (!manager_) co_return;
    // Changed in memory before the save, so manager_ has on-demand off even when the save fails.
    manager_->isOnDemandEnabled = false;
    try {
        manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
    } catch (const Error&) {
        // A failing save is ignored: the rest of the handling stays in effect.
    }
}

void VPNModel::updateDailyFreeWarning() {
    const std::string identifier(Texts::dailyFreeWarningIdentifier);
    if (connected_ && access_ && access_->configuration.dailyFreeActive == true) {
        // The status handler comes here many times during one connection; the flag lets the first
        // call schedule and the others pass. It is released below, together with the pending
        // notification, once the tunnel is down or the daily free time is no longer active, so
        // that the next connection schedules anew.
        if (dailyWarningArmed_) return;
        dailyWarningArmed_ = true;
        spawnDetached(executor_, scheduleDailyFreeWarning());
        return;
    }
    dailyWarningArmed_ = false;
    connections_.notifier->removePending(identifier);
}

boost::asio::awaitable<void> VPNModel::scheduleDailyFreeWarning() {
    co_await refreshDailyFreeStatus();
    // Refreshing takes time, and the tunnel may have dropped or the configuration changed
    // meanwhile, so the conditions for the warning are tested again. Without a known, positive
    // remainder there is no moment to warn at.
    if (!connected_ || !access_ || access_->configuration.dailyFreeActive != true) co_return;
    if (!dailyFreeStatus_ || dailyFreeStatus_->secondsRemaining <= 0) co_return;
    const auto authorization = co_await connections_.notifier->authorizationStatus();
    if (authorization != NotificationAuthorization::authorized &&
        authorization != NotificationAuthorization::provisional) {
        co_return;
    }
    // The status may have moved while the permission was asked.
    if (!connected_ || !dailyFreeStatus_ || dailyFreeStatus_->secondsRemaining <= 0) co_return;
    NotificationRequest request;
    request.identifier = std::string(Texts::dailyFreeWarningIdentifier);
    request.title = std::string(Texts::dailyFreeWarningTitle);
    request.body = std::string(Texts::dailyFreeWarningBody);
    // With 600 s left the notification comes after 480 s. With 100 s left the difference is -20,
    // and the lower bound turns it into 1 s, so a connection made within the last two minutes is
    // warned almost at once.
    request.delaySeconds = std::max(static_cast<double>(dailyFreeStatus_->secondsRemaining) - dailyFreeWarningLead, 1.0);
    connections_.notifier->add(std::move(request));
}

void VPNModel::finishConnectionChange() {
    // handleStatusChange() clears the error when the tunnel is connecting or up, so the error of
    // this change is kept aside and put back. With an error the label of the change stays in place
    // beside it; without one the label is cleared.
    const auto kept = error_;
    handleStatusChange();
    publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
    if (kept) {
        setError(kept);
    } else {
        publish(connectionChangeLabel_, std::optional<QString>(), &VPNModel::connectionChangeLabelChanged);
    }
}

// --- Authorization, traffic and events ---

bool VPNModel::handleAuthorizationRejection(const std::exception_ptr& failure) {
    // True means the rejection has been shown in full, and callers then set no text of their own.
    // Only a service rejection with status 401 counts. A null failure and other errors give false
    // and leave the state alone.
    bool rejected401 = false;
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const Error& error) {
        rejected401 = AccessAPIError::isRejected(error) && error.status() == 401;
    } catch (...) {
        rejected401 = false;
    }
    if (!rejected401) return false;
    cancelProgressTask();
    setConnectionProgress(std::nullopt);
    publish(connectionChangeLabel_, std::optional<QString>(), &VPNModel::connectionChangeLabelChanged);
    setError(text(dailyFreeStatus_ && dailyFreeStatus_->enabled ? Texts::accessRequiredDailyFree
                                                                 : Texts::accessRequired));
    services_.report()->record("access_required", "", "", "API rejected connection authorization (401)");
    services_.report()->finish("access_required");
    // The counter rises with each rejection, also when accessRequired_ is already true and so does
    // not change.
    ++accessRejections_;
    publish(accessRequired_, true, &VPNModel::accessRequiredChanged);
    return true;
}

bool VPNModel::applyTrafficState(const AccessConfiguration& configuration) {
    // The ordinary allowance does not bind the reserve mode or active daily free time, and a
    // configuration without traffic data counts as not exhausted. False leaves trafficExhausted_
    // as it was; this method does not reset it.
    if (reserveSelected_ || configuration.dailyFreeActive == true || !configuration.ordinaryTraffic ||
        !configuration.ordinaryTraffic->exhausted) {
        return false;
    }
    publish(trafficExhausted_, true, &VPNModel::trafficExhaustedChanged);
    setError(text(Texts::trafficExhausted));
    return true;
}

void VPNModel::recordConnectionEvent(std::string_view reason, ConnectionMode mode) {
    // The words are looked for inside the reason: "user_disconnect" is a stop, while
    // "user_connect" and "user_mode_change" are not. A new reason for a stop needs one of these
    // words in it.
    const bool stop = reason.find("disconnect") != std::string_view::npos ||
                      reason.find("cancel") != std::string_view::npos || reason.find("quit") != std::string_view::npos;
    // recovering_ is asked first because connected_ is true as well while the tunnel is
    // reasserting. The flags must still show the state before the action, so callers record the
    // event before markStopping() changes them.
    const char* policy = recovering_ ? "recovering" : connected_ ? "connected" : busy_ ? "connecting" : "disconnected";
    record(stop ? "stop" : "connect", std::string(rawValue(mode)), std::string(reason), policy);
}

// --- Connect, disconnect, toggle and switch ---

namespace {
// The readiness wait of a mode change: passes of one second.
constexpr int readinessPasses = 15;
// With 15 passes the sleeps add up to at most 15 s, to which the requests in between are added.
constexpr double readinessSleep = 1;
// Stop waits, in 250 ms polls.
constexpr double stopPoll = 0.25;
// At 0.25 s a poll, 40 polls make 10 s and the 60 below make 15 s. applyServerMode() goes on when
// its polls are used up, while switchTask() fails with previousNotStopped.
constexpr int connectStopPolls = 40;
constexpr int switchStopPolls = 60;
}  // namespace

QString VPNModel::modeLabel(ConnectionMode mode) {
    switch (mode) {
        case ConnectionMode::services: return text(Texts::modeServices);
        case ConnectionMode::full: return text(Texts::modeFull);
        case ConnectionMode::reserve: return text(Texts::modeReserve);
        case ConnectionMode::smart: return text(Texts::modeSmart);
    }
    return text(Texts::modeServices);
}

void VPNModel::setStartMode(ConnectionMode mode) {
    // This changes the choice for the next start and leaves a running tunnel alone; switchMode()
    // is the way that also reconnects.
    publish(startMode_, mode, &VPNModel::startModeChanged);
    saveStartMode();
}

void VPNModel::storeReserveSelected(bool value) {
    publishReserveSelected(value);
    writeDefaults(reserveSelectedKey,
                  [value](DefaultsStore& defaults) { defaults.setBool(reserveSelectedKey, value); });
}

ModelTask VPNModel::startOwnTask(boost::asio::awaitable<void> body) {
    // The end handler must compare against the handle that spawn() has not returned yet, so it
    // reads it from a shared slot that is filled right after the spawn.
    auto own = std::make_shared<ModelTask>();
    ModelTask task = ModelTask::spawn(executor_, std::move(body), [this, own](std::exception_ptr failure) {
        // A cancelled task may end after a newer one took the field: that one stays.
        if (startTask_ == *own) startTask_ = ModelTask();
        // Cancellation is an expected end and is swallowed. Another failure is thrown on to the
        // executor, since the bodies are meant to deal with their own.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
    *own = task;
    return task;
}

void VPNModel::connect(std::string_view reason) {
    // A call in one of these states is dropped, not queued. startTask_ covers the time in which
    // the coroutine is started but has not set busy_ yet, so two quick calls make one attempt.
    if (directUpdateStopping_ || startTask_ || busy_ || changingConnection_ || connected_) return;
    if (hasBundledControlConfiguration(services_.identity()) && !access_) {
        publish(needsActivation_, true, &VPNModel::needsActivationChanged);
        return;
    }
    publish(accessRequired_, false, &VPNModel::accessRequiredChanged);
    recordConnectionEvent(reason, startMode_);
    startTask_ = startOwnTask(performConnect());
}

boost::asio::awaitable<void> VPNModel::performConnect() {
    const bool cancelledBefore = co_await taskCancelled();
    if (cancelledBefore) co_return;
    // A stored configuration that forbids the connection may be out of date, so the service is
    // asked again before the user is refused. When the stored one allows it, this extra request is
    // skipped, because applyServerMode() makes its own. The reserve mode skips the check too.
    if (startMode_ != ConnectionMode::reserve && access_ &&
        (access_->configuration.connectionAllowed == false ||
         (access_->configuration.ordinaryTraffic && access_->configuration.ordinaryTraffic->exhausted))) {
        // A copy, because access_ may be replaced or cleared while the request runs. The token in
        // it is compared with the held one before the answer is saved.
        const DeviceAccess saved = *access_;
        std::optional<AccessConfiguration> fetched;
        std::exception_ptr failure;
        try {
            fetched = co_await AccessAPI::loadConfiguration(connections_.requests, saved.token);
            // Signed out or deleted meanwhile: the answer is late and dropped.
            if (!holdsAccessToken(saved.token)) throw cancelledError();
            DeviceAccess updated = saved;
            updated.configuration = *fetched;
            services_.sharedStore().save(updated, SharedSecureStore::Account::active);
            setAccess(updated);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const bool cancelled = co_await taskCancelled();
            if (!cancelled && !isCancellationFailure(failure) && !handleAuthorizationRejection(failure)) {
                setError(QString::fromStdString(failureText(failure)));
            }
            co_return;
        }
        // The fresh answer confirms the block: the state for the views is set and the attempt ends
        // here. Otherwise it goes on with the new configuration.
        if (applyTrafficState(*fetched)) co_return;
        if (fetched->connectionAllowed == false) {
            publish(deviceLimitReached_, true, &VPNModel::deviceLimitReachedChanged);
            co_return;
        }
    }
    const ConnectionMode mode = startMode_;
    if (mode == ConnectionMode::reserve) {
        co_await enterReserve();
        co_return;
    }
    // Cleared before the server mode is applied, since prepareConnection() and configureTunnel()
    // choose the reserve path by this flag and not by startMode_.
    storeReserveSelected(false);
    // Services gives (false, false), full gives (true, false) and smart gives (true, true), so
    // smart is asked for as a kind of full tunnel.
    co_await applyServerMode(mode != ConnectionMode::services, mode == ConnectionMode::smart);
}

boost::asio::awaitable<void> VPNModel::requestStop() {
    try {
        // manager_ is dereferenced, so a caller needs one in hand. Cancellation is passed on below
        // so that the calling coroutine stops as well.
        co_await connections_.tunnels->stopVPNTunnel(manager_->identifier);
    } catch (const Error& error) {
        // The platform's stop never fails; a tunnel that is not running has nothing to stop.
        if (error.isCancellation()) throw;
    }
}

boost::asio::awaitable<void> VPNModel::applyServerMode(bool fullTunnel, bool smartMode) {
    if (reserveSelected_) storeReserveSelected(false);
    // The flags are set just below, so this line keeps a second change from running beside the
    // first. A caller that has set them itself must clear them before, as switchTask() does.
    if (changingConnection_ || busy_ || !access_) co_return;
    const DeviceAccess copy = *access_;
    publish(changingConnection_, true, &VPNModel::changingConnectionChanged);
    publish(connectionChangeLabel_,
            std::optional<QString>(text(smartMode ? Texts::labelSmart : fullTunnel ? Texts::labelFull : Texts::labelServices)),
            &VPNModel::connectionChangeLabelChanged);
    publish(busy_, true, &VPNModel::busyChanged);
    setError(std::nullopt);
    setConnectionProgress(text(Texts::progressRefreshing));

    std::exception_ptr failure;
    try {
        AccessConfiguration configuration =
            co_await AccessAPI::setFullTunnel(connections_.requests, copy.token, fullTunnel, smartMode);
        for (int pass = 0; pass < readinessPasses; ++pass) {
            // Once the answer is not 0 the remaining passes run through without waiting. With
            // answers of 0, 0 and then 4, two passes sleep and ask again, and the other thirteen
            // do nothing. If it is still 0 after the last pass, the check after the loop ends the
            // attempt.
            if (configuration.readyNodes != 0) continue;
            setConnectionProgress(text(Texts::progressWaitingForServers));
            co_await sleepContinuously(services_.runtime().timers(), readinessSleep);
            configuration =
                co_await AccessAPI::request<AccessConfiguration>(connections_.requests, "v1/access/config", copy.token);
        }
        if (configuration.readyNodes <= 0) throw OstaError::message(std::string(Texts::serversUpdating));
        // Nothing may be stored for a cancelled attempt, nor for an access that was removed during
        // the waits: saving it would bring it back into the shared store.
        co_await throwIfTaskCancelled();
        if (!holdsAccessToken(copy.token)) throw cancelledError();
        DeviceAccess updated = copy;
        updated.configuration = configuration;
        services_.sharedStore().save(updated, SharedSecureStore::Account::active);
        setAccess(updated);
        setFullTunnelUntil(configuration.fullTunnelUntil);
        // The old tunnel is about to go down on purpose. Without these two lines its end could be
        // taken for a drop, and an error fetched earlier could appear during the new attempt.
        observedActive_ = false;
        ++disconnectErrorGeneration_;
        if (manager_) {
            manager_->isOnDemandEnabled = false;
            manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
            // Marked only once the stop is really asked for: a failed save
            // above leaves the running tunnel shown as it is.
            intentionalStop_ = true;
            co_await requestStop();
            // manager_ is tested on each turn because it may change during the sleep. The wait
            // ends as soon as the tunnel is down.
            for (int poll = 0; poll < connectStopPolls && manager_ && tunnelStillUp(tunnelStatus()); ++poll) {
                co_await sleepContinuously(services_.runtime().timers(), stopPoll);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Both signs are needed: an operation may end with an ordinary error after the task was
        // cancelled, and a cancellation may also be thrown by the token check above without the
        // task being cancelled.
        const bool wasCancelled = co_await taskCancelled();
        const bool cancelled = wasCancelled || isCancellationFailure(failure);
        if (!cancelled && !handleAuthorizationRejection(failure)) {
            const QString message = QString::fromStdString(failureText(failure));
            setError(message);
            // The device limit is recognised by the message here, so a new wording must keep
            // deviceLimitMarker inside it.
            if (message.contains(text(Texts::deviceLimitMarker))) {
                publish(deviceLimitReached_, true, &VPNModel::deviceLimitReachedChanged);
            }
        }
        finishConnectionChange();
        co_return;
    }
    // prepareConnection() handles its failures itself and leaves the text in error_, which
    // finishConnectionChange() then preserves.
    co_await prepareConnection();
    finishConnectionChange();
}

void VPNModel::markOwnStop() {
    // These three belong together: the status handler shows "disconnecting", the end of the tunnel
    // starts no fetch of an error, and a fetch already under way loses its generation.
    intentionalStop_ = true;
    observedActive_ = false;
    ++disconnectErrorGeneration_;
}

void VPNModel::markStopping() {
    // Called before the stop is requested, so the views change at once. busy_ then refuses
    // connect(), toggleConnection() and switchMode() until the status handler sees the tunnel
    // down.
    cancelProgressTask();
    setConnectionProgress(std::nullopt);
    markOwnStop();
    publish(connected_, false, &VPNModel::connectedChanged);
    publish(recovering_, false, &VPNModel::recoveringChanged);
    publish(busy_, true, &VPNModel::busyChanged);
    setError(std::nullopt);
    publish(status_, text(Texts::statusDisconnecting), &VPNModel::statusChanged);
}

boost::asio::awaitable<void> VPNModel::stopTunnel() {
    if (!manager_) co_return;
    // A full stop also disables the configuration, unlike the stops made for a mode change.
    // configureTunnel() enables it again at the next connect.
    manager_->isOnDemandEnabled = false;
    manager_->isEnabled = false;
    std::exception_ptr failure;
    try {
        manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stop goes on whether or not the configuration was saved.
    const bool cancelled = co_await taskCancelled();
    if (failure && !cancelled && !isCancellationFailure(failure)) {
        setError(QString::fromStdString(failureText(failure)));
    }
    co_await requestStop();
    // If the tunnel is still going down, this keeps the "disconnecting" state, and the observer
    // brings the final one.
    handleStatusChange();
}

boost::asio::awaitable<void> VPNModel::stopAndRefresh() {
    co_await stopTunnel();
    // stopTunnel() returns at once without a manager, and then this call is the one that ends the
    // busy state set by markStopping().
    handleStatusChange();
}

void VPNModel::toggleConnection() {
    // While busy_ is set the toggle does nothing, so an attempt in progress is ended through
    // disconnect(), which has no such guard.
    if (busy_) return;
    if (connected_) {
        recordConnectionEvent("user_disconnect", activeMode());
        markStopping();
        spawnDetached(executor_, stopTunnel());
        return;
    }
    if (hasBundledControlConfiguration(services_.identity()) && !access_) {
        publish(needsActivation_, true, &VPNModel::needsActivationChanged);
        return;
    }
    connect("user_connect");
}

void VPNModel::disconnect(std::string_view reason) {
    recordConnectionEvent(reason, activeMode());
    if (startTask_) startTask_.cancel();
    // Emptied now and not when the task ends, because connect() and switchMode() refuse while a
    // task is set. The end handler then finds that the field no longer holds its handle and leaves
    // it alone.
    startTask_ = ModelTask();
    cancelProgressTask();
    setConnectionProgress(std::nullopt);
    publish(connectionChangeLabel_, std::optional<QString>(), &VPNModel::connectionChangeLabelChanged);
    publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
    markStopping();
    // Spawned on its own, apart from startTask_, so cancelling the attempt does not cancel the
    // stop.
    spawnDetached(executor_, stopAndRefresh());
}

void VPNModel::switchMode(ConnectionMode mode, bool force) {
    if (!connected_ || busy_ || changingConnection_ || startTask_) return;
    // The comparison is with the mode in effect, not with startMode_; `force` reconnects in the
    // same mode.
    if (!force && mode == activeMode()) return;
    recordConnectionEvent("user_mode_change", mode);
    setStartMode(mode);
    markStopping();
    publish(changingConnection_, true, &VPNModel::changingConnectionChanged);
    publish(connectionChangeLabel_, std::optional<QString>(text(Texts::switchingPrefix) + modeLabel(mode)),
            &VPNModel::connectionChangeLabelChanged);
    startTask_ = startOwnTask(switchTask());
}

boost::asio::awaitable<void> VPNModel::switchTask() {
    std::exception_ptr failure;
    // Tells a failed save, after which the old tunnel runs on, from a failure after the stop was
    // asked for. The two are cleaned up differently below.
    bool stopRequested = false;
    try {
        if (manager_) {
            manager_->isOnDemandEnabled = false;
            manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
            stopRequested = true;
            co_await requestStop();
        }
        co_await throwIfTaskCancelled();
        for (int sleeps = 0; manager_ && tunnelStillUp(tunnelStatus()) && sleeps < switchStopPolls;) {
            co_await sleepContinuously(services_.runtime().timers(), stopPoll);
            ++sleeps;
            // After the last sleep the check is left out, so the status is judged first: a tunnel
            // still up gives previousNotStopped, and cancellation is looked at after that.
            if (sleeps < switchStopPolls) co_await throwIfTaskCancelled();
        }
        if (manager_ && tunnelStillUp(tunnelStatus())) throw OstaError::message(std::string(Texts::previousNotStopped));
        co_await throwIfTaskCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        publish(busy_, false, &VPNModel::busyChanged);
        publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
        const bool wasCancelled = co_await taskCancelled();
        const bool cancelled = wasCancelled || isCancellationFailure(failure);
        if (!cancelled) setError(QString::fromStdString(failureText(failure)));
        if (!cancelled && !stopRequested) {
            // The tunnel was never asked to stop and keeps running: the
            // stopping state must not stick to it (it would refuse every
            // action but cancel). The failure's text stays.
            const auto kept = error_;
            intentionalStop_ = false;
            handleStatusChange();
            setError(kept);
        }
        co_return;
    }
    // performConnect() leads to applyServerMode(), which returns at once while either flag is set,
    // so both must be cleared before it runs.
    publish(busy_, false, &VPNModel::busyChanged);
    publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
    co_await performConnect();
}

// --- Connecting ---

boost::asio::awaitable<void> VPNModel::prepareConnection() {
    const bool cancelledBefore = co_await taskCancelled();
    if (cancelledBefore) co_return;
    // The stopping state ends here: from now on the status is shown as the system reports it, and
    // a drop counts as unexpected. The new generation shuts out errors of the tunnel before this
    // one.
    intentionalStop_ = false;
    observedActive_ = false;
    ++disconnectErrorGeneration_;
    publish(busy_, true, &VPNModel::busyChanged);
    setError(std::nullopt);
    setConnectionProgress(text(reserveSelected_ ? Texts::progressSavedEntry : Texts::progressRefreshing));

    std::exception_ptr failure;
    try {
        // The group is needed to store the tunnel secret, so its absence ends the attempt before
        // the extension or the preferences are touched.
        const auto group = services_.identity().infoString(InfoKey::keychainGroup);
        if (!group) throw OstaError::message(std::string(Texts::noKeychainGroup));
        if (manager_ && manager_->isOnDemandEnabled) {
            manager_->isOnDemandEnabled = false;
            manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
        }
        // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
        DirectSystemExtension::Progress progress = [model = QPointer<VPNModel>(this)](const std::string& line) {
            if (model) model->setConnectionProgress(QString::fromStdString(line));
        };
        co_await connections_.systemExtension->activate(std::move(progress));
        auto configured = co_await configureTunnel(*group);
        // None means that the access is missing. configureTunnel() has then already asked for
        // activation, and the attempt ends without an error.
        if (configured) co_await startTunnel(std::move(configured->token), std::move(configured->manager));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const bool cancelled = co_await taskCancelled();
        handleConnectFailure(failure, cancelled || isCancellationFailure(failure));
    }
}

void VPNModel::handleConnectFailure(const std::exception_ptr& failure, bool cancelled) {
    cancelProgressTask();
    // A cancelled attempt leaves neither a record nor an error text, since the user or the model
    // ended it.
    if (!cancelled) {
        record("stop", std::string(rawValue(startMode_)), "app_connect_failed", "");
        if (!handleAuthorizationRejection(failure)) setError(QString::fromStdString(failureText(failure)));
    }
    // Brings the flags back to the real status, which ends the busy_ set by prepareConnection()
    // when no tunnel is running.
    handleStatusChange();
}

boost::asio::awaitable<std::optional<VPNModel::Configured>> VPNModel::configureTunnel(std::string accessGroup) {
    co_await throwIfTaskCancelled();
    services_.diagnostics()->updateToken(access_ ? access_->token : "");
    if (!hasBundledControlConfiguration(services_.identity())) {
        throw OstaError::message(std::string(Texts::noControlConfiguration));
    }
    // One copy serves the whole attempt, because access_ may change during the waits and
    // refreshConfiguration() replaces it. The token stored, the one compared and the one returned
    // are therefore the same.
    const auto copy = access_;
    if (!copy) {
        publish(needsActivation_, true, &VPNModel::needsActivationChanged);
        handleStatusChange();
        co_return std::nullopt;
    }
    if (!services_.identity().resource(AccessAPI::catalogKeyResource)) {
        throw OstaError::message(std::string(Texts::noCatalogKey));
    }
    const AccessConfiguration configuration = co_await refreshConfiguration(*copy);
    // The tunnel secret is written for an access the model still holds only.
    if (!holdsAccessToken(copy->token)) throw cancelledError();
    if (applyTrafficState(configuration)) throw OstaError::trafficExhausted();
    if (configuration.connectionAllowed == false) {
        publish(deviceLimitReached_, true, &VPNModel::deviceLimitReachedChanged);
        throw OstaError::message(configuration.connectionError.value_or(std::string(Texts::deviceLimit)));
    }
    // The reserve mode overrides smart. The result picks the catalog, the last argument of its
    // verification and the smartMode entry of the provider, which have to agree.
    const bool smart = configuration.smartMode == true && !reserveSelected_;
    if (smart && !configuration.smartCatalog) throw OstaError::message(std::string(Texts::smartUnavailable));
    const Bytes& signedCatalog = smart ? *configuration.smartCatalog : configuration.catalog;
    // One moment for the catalog, the reserve and the full-tunnel check, so they cannot disagree
    // when a limit passes between them.
    const Date current = now();
    const NodeCatalog catalog =
        SignedNodeCatalog::verify(signedCatalog, configuration.catalogKey, current, false, smart ? "smart" : "");

    const VPNNode* node = nullptr;
    // The first active node in catalog order is taken; in the reserve mode it must also be the
    // node the reserve names. With A inactive and B and C active, B is chosen, or C when the
    // reserve names C. The user's preferred node has no influence here and is handed to the
    // provider further down.
    for (const auto& candidate : catalog.nodes) {
        if (candidate.state != "active") continue;
        if (reserveSelected_) {
            const bool admitted = configuration.reserve && configuration.reserve->nodeID &&
                                  *configuration.reserve->nodeID == candidate.id;
            if (!admitted) continue;
        }
        node = &candidate;
        break;
    }
    if (!node) throw OstaError::message(std::string(Texts::noServers));
    if (reserveSelected_ && (!configuration.reserve || !configuration.reserve->isUsable(current))) {
        throw OstaError::message(std::string(Texts::reserveUnavailable));
    }
    const bool fullTunnelExpected =
        reserveSelected_ || configuration.fullTunnelUntil.value_or(Date::distantPast()) > current;

    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    protocol.serverAddress = node->host;
    protocol.includeAllNetworks = fullTunnelExpected;
    protocol.excludeLocalNetworks = fullTunnelExpected;
    // The opposite of the two lines above: a full tunnel includes all networks except the local
    // ones, and a partial one enforces its routes instead.
    protocol.enforceRoutes = !fullTunnelExpected;
    SecureFileStore items = services_.secureItems();
    // The configuration carries a reference and not the token itself. A failure here throws before
    // manager_ is changed.
    protocol.passwordReference = TunnelSecretItem::store(items, copy->token, accessGroup);

    PropertyList provider;
    provider["port"] = std::int64_t{node->port};
    provider["certificate"] = node->certificate;
    provider["nodeCatalog"] = signedCatalog;
    provider["smartMode"] = smart;
    provider["smartNodeOrder"] = configuration.smartNodeIDs.value_or(std::vector<std::string>{});
    provider["catalogKey"] = configuration.catalogKey;
    provider["fullTunnelExpected"] = fullTunnelExpected;
    // The preference is passed on only for a full tunnel without smart mode.
    provider["preferredNodeID"] = !smart && fullTunnelExpected ? preferredNodeID_.toStdString() : std::string();
    provider["directCredentialVersion"] = std::int64_t{1};
    if (reserveSelected_ && configuration.reserve) {
        const auto& reserve = *configuration.reserve;
        if (reserve.url) provider["reserveURL"] = reserve.url->text();
        if (reserve.ticket) provider["reserveTicket"] = *reserve.ticket;
        if (reserve.nodeID) provider["reserveNodeID"] = *reserve.nodeID;
    }
    // Without a reference both keys are left out and the connection goes on. The item stays the
    // same between attempts, so the fresh identifier is what sets this attempt apart.
    if (auto progress = TunnelSecretItem::progressReference(items, accessGroup)) {
        provider["uiProgressReference"] = *progress;
        provider["uiProgressAttempt"] = randomUUIDString();
    }
    protocol.providerConfiguration = std::move(provider);
    setConnectionProgress(text(Texts::progressConfiguring));

    // An existing configuration is changed rather than joined by a second one. An empty manager is
    // used only when there is none.
    TunnelProviderManager manager = manager_.value_or(TunnelProviderManager{});
    manager.protocolConfiguration = std::move(protocol);
    manager.localizedDescription = "Квиллмир";
    manager.isEnabled = true;
    manager.onDemandRules.reset();
    manager.isOnDemandEnabled = false;
    manager_ = manager;

    co_await throwIfTaskCancelled();
    manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
    // Read back after the save, so startTunnel() receives what the preferences hold and not what
    // was put together here.
    manager_ = co_await connections_.tunnels->loadFromPreferences(manager_->identifier);
    co_return Configured{copy->token, *manager_};
}

boost::asio::awaitable<AccessConfiguration> VPNModel::refreshConfiguration(const DeviceAccess& copy) {
    // `copy` is a reference read again after the waits. The caller awaits this coroutine with the
    // object in its own frame; if it were spawned instead, the object could be gone.
    std::optional<AccessConfiguration> fresh;
    std::optional<Error> unreachable;
    try {
        if (reserveSelected_) {
            setConnectionProgress(text(Texts::progressReserve));
            Bytes key =
                AccessAPI::readResource(services_.identity().resourceDirectory, AccessAPI::catalogKeyResource);
            fresh = co_await ReserveBootstrap(services_.runtime(), services_.trust()).refreshTicket(copy.configuration, copy.token, key);
        } else {
            fresh = co_await AccessAPI::loadConfiguration(connections_.requests, copy.token);
        }
    } catch (const Error& error) {
        // Only an unavailable service or an uncertain answer may fall back to the stored
        // configuration. Others are thrown on, so that a rejection reaches
        // handleAuthorizationRejection().
        if (!AccessAPIError::isUnavailable(error) && !AccessAPIError::isUncertain(error)) throw;
        unreachable = error;
    }
    if (fresh) {
        if (!holdsAccessToken(copy.token)) throw cancelledError();
        DeviceAccess updated = copy;
        updated.configuration = *fresh;
        services_.sharedStore().save(updated, SharedSecureStore::Account::active);
        setAccess(updated);
        publish(dailyFreeStatus_, fresh->dailyFree, &VPNModel::dailyFreeStatusChanged);
        publish(accessExpiresAt_, std::optional<Date>(fresh->expiresAt), &VPNModel::accessExpiresAtChanged);
        setFullTunnelUntil(fresh->fullTunnelUntil);
        co_return *fresh;
    }
    // The service could not be reached: the stored configuration serves while it lasts.
    if (reserveSelected_) throw AccessAPIError::unavailable();
    // A configuration that expires at this very moment no longer serves, as the comparison is
    // strict.
    if (copy.configuration.expiresAt > now()) co_return copy.configuration;
    throw OstaError::message(std::string(Texts::accessExpired));
}

boost::asio::awaitable<void> VPNModel::startTunnel(std::string token, TunnelProviderManager manager) {
    co_await throwIfTaskCancelled();
    // Never a tunnel for an access the model no longer holds.
    if (!holdsAccessToken(token)) throw cancelledError();
    // The start options carry the token and the current settings to the provider for this start;
    // the saved configuration holds neither the token nor these settings.
    FerrowinRuntime::Bootstrap bootstrap;
    bootstrap.token = std::move(token);
    bootstrap.settings = FerrowinRuntime::currentSettings(services_.sharedStore(), *services_.diagnostics());
    PropertyList options;
    options[std::string(FerrowinRuntime::bootstrapOptionKey)] = json::encodeBytes(bootstrap);
    co_await connections_.tunnels->startVPNTunnel(manager.identifier, std::move(options));
    // Picks up the status right after the request; the further steps up to connected come through
    // the handler registered in loadSavedState().
    handleStatusChange();
}

}  // namespace qm
