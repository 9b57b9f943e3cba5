// The app's one connection-control object: every screen binds to its
// published state and calls its operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/direct_update_model.hpp"
#include "platform/core/date.hpp"
#include "platform/core/error.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"
#include "platform/tunnelhost/tunnel_provider_manager.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/apple_challenge.hpp"
#include "shared/controlplane/daily_free_status.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/email_challenge.hpp"
#include "shared/controlplane/node_probe.hpp"

namespace qm {

class CoreServices;
class DefaultsStore;
class DirectAppUpdater;
class DirectSystemExtension;
class SupportNavigation;
class PimBillingStore;
class PimImageCache;
class PushDelegate;
class TunnelManagerClient;
class UserNotifier;

// The display name of a node id for the server lists: the country of its
// first "-"-separated piece (lower-cased), or "🌍 Сервер".
QString nodeDisplayName(const QString& id);
// Whether the program's resources hold "Control.json".
bool hasBundledControlConfiguration();
// The user's text for an error that ended the tunnel.
QString tunnelErrorMessage(const Error& error);

// VPNModel lives on the Qt thread (the main actor): all its members are
// called there, and its tasks are coroutines on the Qt executor (bound to
// the model, so none resumes after the model is gone). Its published fields
// are Q_PROPERTYs with change signals, emitted only on a real change; the
// working fields are plain members. Connection work is kept apart by state,
// not by locks: `busy`, `changingConnection` and the task handle `startTask`.
// Late answers are dropped by generation counters. The app's main creates
// exactly one and hands it to the views; QML cannot create one.
class VPNModel : public QObject, public DirectUpdateModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app creates the one VPNModel and hands it to the views.")

public:
    // The connection modes, in this order.
    enum class ConnectionMode { services, full, reserve, smart };
    Q_ENUM(ConnectionMode)

    // One row of the server list.
    struct NodeStatus {
        std::string id;
        std::string host;
        std::optional<int> latencyMS;
        bool available = false;
        bool operator==(const NodeStatus&) const = default;
    };

    // What the model drives besides the program's core services; each comes
    // down from the app's main and outlives the model.
    struct Connections {
        std::shared_ptr<TunnelManagerClient> tunnels;
        std::shared_ptr<DirectSystemExtension> systemExtension;
        std::shared_ptr<UserNotifier> notifier;
        // The support chat's navigation, opened by a finished connection check.
        std::shared_ptr<SupportNavigation> support;
        // What signing in, signing out and deleting the account reach
        // beyond the model; each may be absent, and is then left alone.
        std::shared_ptr<PushDelegate> push;
        std::shared_ptr<PimImageCache> photoCache;
        // Also the store whose account the server list with billing loads first.
        PimBillingStore* billing = nullptr;
        // Makes the TLS connections of the server list's node probes; empty:
        // a TLS stream over TCP to the node's own address.
        NodeProbe::StreamFactory probeStream;
        // Where the model's control-plane requests go: the program's request
        // environment (CoreServices::requests()), or a test's own.
        AccessAPI::Requests requests;
        // The self-updater, handed this model at the first start-up; absent
        // in tests that leave it out.
        DirectAppUpdater* updater = nullptr;
    };

    Q_PROPERTY(bool accessRequired READ accessRequired NOTIFY accessRequiredChanged)
    Q_PROPERTY(bool connectionDiagnosticRunning READ connectionDiagnosticRunning NOTIFY connectionDiagnosticRunningChanged)
    Q_PROPERTY(bool showConnectionDiagnosticConsent READ showConnectionDiagnosticConsent NOTIFY showConnectionDiagnosticConsentChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString connectionProgress READ connectionProgressValue NOTIFY connectionProgressChanged)
    Q_PROPERTY(ConnectionMode startMode READ startMode NOTIFY startModeChanged)
    Q_PROPERTY(bool reserveSelected READ reserveSelected NOTIFY reserveSelectedChanged)
    Q_PROPERTY(bool changingConnection READ changingConnection NOTIFY changingConnectionChanged)
    Q_PROPERTY(QString connectionChangeLabel READ connectionChangeLabelValue NOTIFY connectionChangeLabelChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool recovering READ recovering NOTIFY recoveringChanged)
    Q_PROPERTY(QString error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool needsActivation READ needsActivation NOTIFY needsActivationChanged)
    Q_PROPERTY(bool showGuestPlans READ showGuestPlans NOTIFY showGuestPlansChanged)
    Q_PROPERTY(bool accountDeleted READ accountDeleted NOTIFY accountDeletedChanged)
    Q_PROPERTY(bool guest READ guest NOTIFY guestChanged)
    Q_PROPERTY(QVariantMap dailyFreeStatus READ dailyFreeStatusValue NOTIFY dailyFreeStatusChanged)
    Q_PROPERTY(QDateTime accessExpiresAt READ accessExpiresAtValue NOTIFY accessExpiresAtChanged)
    Q_PROPERTY(QDateTime fullTunnelUntil READ fullTunnelUntilValue NOTIFY fullTunnelUntilChanged)
    Q_PROPERTY(bool activationBusy READ activationBusy NOTIFY activationBusyChanged)
    Q_PROPERTY(QString activationError READ activationErrorValue NOTIFY activationErrorChanged)
    Q_PROPERTY(QVariantMap appleChallenge READ appleChallengeValue NOTIFY appleChallengeChanged)
    Q_PROPERTY(QVariantList nodeStatuses READ nodeStatusesValue NOTIFY nodeStatusesChanged)
    Q_PROPERTY(bool probingNodes READ probingNodes NOTIFY probingNodesChanged)
    Q_PROPERTY(QString preferredNodeID READ preferredNodeID NOTIFY preferredNodeIDChanged)
    Q_PROPERTY(bool profileAfterLogin READ profileAfterLogin NOTIFY profileAfterLoginChanged)
    Q_PROPERTY(bool trafficExhausted READ trafficExhausted NOTIFY trafficExhaustedChanged)
    Q_PROPERTY(bool deviceLimitReached READ deviceLimitReached NOTIFY deviceLimitReachedChanged)
    Q_PROPERTY(QVariantMap emailChallenge READ emailChallengeValue NOTIFY emailChallengeChanged)
    Q_PROPERTY(QString emailAddress READ emailAddress NOTIFY emailAddressChanged)
    Q_PROPERTY(QDateTime emailRetryAt READ emailRetryAtValue NOTIFY emailRetryAtChanged)
    Q_PROPERTY(ConnectionMode activeMode READ activeMode NOTIFY activeModeChanged)

public:
    // Sets every field to its initial value; the start mode, reserve choice
    // and preferred node come from the user defaults. Touches neither the
    // secure store nor the tunnel daemon.
    VPNModel(CoreServices& services, QtExecutor executor, Connections connections, QObject* parent = nullptr);
    ~VPNModel() override;

    // The user defaults of the model's program, for values the views keep
    // there (AppStorage).
    const DefaultsStore& defaults() const noexcept;

    static std::string_view rawValue(ConnectionMode mode) noexcept;
    // Exactly the four raw values, case-sensitive.
    static std::optional<ConnectionMode> modeFromRawValue(std::string_view text) noexcept;

    // --- Published state ---
    bool accessRequired() const noexcept { return accessRequired_; }
    bool connectionDiagnosticRunning() const noexcept { return connectionDiagnosticRunning_; }
    bool showConnectionDiagnosticConsent() const noexcept { return showConnectionDiagnosticConsent_; }
    const QString& status() const noexcept { return status_; }
    const std::optional<QString>& connectionProgress() const noexcept { return connectionProgress_; }
    QString connectionProgressValue() const;
    ConnectionMode startMode() const noexcept { return startMode_; }
    bool reserveSelected() const noexcept { return reserveSelected_; }
    bool changingConnection() const noexcept { return changingConnection_; }
    const std::optional<QString>& connectionChangeLabel() const noexcept { return connectionChangeLabel_; }
    QString connectionChangeLabelValue() const;
    bool connected() const noexcept override { return connected_; }
    bool busy() const noexcept override { return busy_; }
    bool recovering() const noexcept { return recovering_; }
    const std::optional<QString>& error() const noexcept { return error_; }
    QString errorValue() const;
    bool needsActivation() const noexcept { return needsActivation_; }
    bool showGuestPlans() const noexcept { return showGuestPlans_; }
    bool accountDeleted() const noexcept { return accountDeleted_; }
    bool guest() const noexcept { return guest_; }
    const std::optional<DailyFreeStatus>& dailyFreeStatus() const noexcept { return dailyFreeStatus_; }
    QVariantMap dailyFreeStatusValue() const;
    const std::optional<Date>& accessExpiresAt() const noexcept { return accessExpiresAt_; }
    QDateTime accessExpiresAtValue() const;
    const std::optional<Date>& fullTunnelUntil() const noexcept { return fullTunnelUntil_; }
    QDateTime fullTunnelUntilValue() const;
    bool activationBusy() const noexcept { return activationBusy_; }
    const std::optional<QString>& activationError() const noexcept { return activationError_; }
    QString activationErrorValue() const;
    const std::optional<AppleChallenge>& appleChallenge() const noexcept { return appleChallenge_; }
    QVariantMap appleChallengeValue() const;
    const std::vector<NodeStatus>& nodeStatuses() const noexcept { return nodeStatuses_; }
    QVariantList nodeStatusesValue() const;
    bool probingNodes() const noexcept { return probingNodes_; }
    const QString& preferredNodeID() const noexcept { return preferredNodeID_; }
    bool profileAfterLogin() const noexcept { return profileAfterLogin_; }
    bool trafficExhausted() const noexcept { return trafficExhausted_; }
    bool deviceLimitReached() const noexcept { return deviceLimitReached_; }
    const std::optional<EmailChallenge>& emailChallenge() const noexcept { return emailChallenge_; }
    QVariantMap emailChallengeValue() const;
    const QString& emailAddress() const noexcept { return emailAddress_; }
    const Date& emailRetryAt() const noexcept { return emailRetryAt_; }
    QDateTime emailRetryAtValue() const;
    // The mode the running or next connection really uses: reserve when
    // chosen, else smart when the access's configuration says so, else full
    // while the full-tunnel entitlement runs, else services.
    ConnectionMode activeMode() const;

    // --- Working state ---
    int accessRejections() const noexcept { return accessRejections_; }
    const std::optional<DeviceAccess>& access() const noexcept { return access_; }
    const std::optional<TunnelProviderManager>& manager() const noexcept { return manager_; }
    bool intentionalStop() const noexcept { return intentionalStop_; }
    bool observedActive() const noexcept { return observedActive_; }
    std::int64_t disconnectErrorGeneration() const noexcept { return disconnectErrorGeneration_; }
    bool dailyWarningArmed() const noexcept { return dailyWarningArmed_; }
    const ModelTask& startTask() const noexcept { return startTask_; }
    const ModelTask& progressTask() const noexcept { return progressTask_; }
    bool directUpdateStopping() const noexcept { return directUpdateStopping_; }
    const QUuid& directSyncGeneration() const noexcept { return directSyncGeneration_; }

    // --- Start-up ---

    // Run whenever the home screen is shown (so possibly several times).
    // Without the VPN-data consent it returns at once. Otherwise: reads the
    // stored access (when the resources hold "Control.json"), finds the
    // tunnel configuration, turns its on-demand connecting off, derives the
    // status, observes status changes (once per process) and hands over to
    // the updater and the resume after an update. Never fails to its caller:
    // a failing step publishes its text in `error` and ends the run.
    boost::asio::awaitable<void> loadSavedState();
    // Starts loadSavedState() as a task of the model.
    Q_INVOKABLE void startLoadSavedState();

    // --- Status tracking ---

    // Derives status, connected, busy, recovering, progress and error from
    // the tunnel's status; writes each new status to the diagnostics; after
    // an unexpected disconnect fetches the tunnel's last error.
    void handleStatusChange();
    // Ends a server-mode change: refreshes the status while keeping the
    // change's error text.
    void finishConnectionChange();
    // Applies the tunnel's last disconnect error, fetched under `generation`:
    // only while that generation is current, no stop by the app is under way
    // and the tunnel is down.
    void handleDisconnectError(const std::optional<Error>& error, std::int64_t generation);

    // --- Connecting ---

    // The one connect step of every connect path: bookkeeping, the tunnel
    // service's activation, the configuration and the start. Never throws;
    // every failure is published here.
    boost::asio::awaitable<void> prepareConnection();

    // The paw button: connects when not connected, else stops (ignored while busy).
    Q_INVOKABLE void toggleConnection();
    // Starts the connect pipeline for `reason` (a diagnostics word), unless
    // connection work is in flight or the tunnel is connected; without a
    // stored access it asks for activation instead.
    void connect(std::string_view reason);
    // The explicit stop: cancels a connect or switch in progress and stops
    // the tunnel.
    void disconnect(std::string_view reason);
    // Changes the mode of the running tunnel: stops it, waits until it is
    // down and connects again in `mode` (with `force` also to the same mode).
    Q_INVOKABLE void switchMode(qm::VPNModel::ConnectionMode mode, bool force = false);
    // The change label of a mode ("Для сервисов", ...).
    static QString modeLabel(ConnectionMode mode);

    // Steps 1 to 3 of the pipeline: the conditional access refresh, then the
    // mode hand-off. Never throws.
    boost::asio::awaitable<void> performConnect();
    // Tells the control plane the mode, waits for its ready nodes, stops the
    // old tunnel and prepares the new connection. Never throws.
    boost::asio::awaitable<void> applyServerMode(bool fullTunnel, bool smartMode);
    // Publishes the stopping state at once.
    void markStopping();
    // The coming disconnect is the app's own: it raises no error, and a
    // disconnect-error answer still pending is dropped.
    void markOwnStop();
    // Switches the configuration off and stops the tunnel. Never throws.
    boost::asio::awaitable<void> stopTunnel();

    // True when `error` is the control plane's 401 and it has been handled:
    // the access-required state with its text.
    bool handleAuthorizationRejection(const std::exception_ptr& error);
    // True when the configuration says the ordinary traffic is used up (and
    // neither the reserve entry nor the daily free package is in use), which
    // is then published.
    bool applyTrafficState(const AccessConfiguration& configuration);
    // The diagnostics event of a connection action.
    void recordConnectionEvent(std::string_view reason, ConnectionMode mode);
    // Stores the start mode under "quillmere.startMode".
    void saveStartMode();
    // Sets the mode of the next connection and stores it (saveStartMode).
    void setStartMode(ConnectionMode mode);

    // --- Connection check for support ---

    // Starts the check unless one runs (without access it only asks for
    // activation): it opens a support report, stops an attempt in flight
    // (up to 12 s), makes one journaled attempt (up to 90 s, plus 5 s to
    // settle once connected), closes the report with a result code, uploads
    // it and opens the support chat. Returns at once.
    Q_INVOKABLE void runConnectionDiagnostic();

    // --- Sign-in and account (vpn_model_account.cpp) ---
    // The sign-in operations use activationBusy/activationError, sign-out and
    // deletion the connection's busy/error. None throws: outcomes are
    // published; a cancelled task publishes no failure.

    // Starts as a guest: the stored access, or a new guest registration.
    boost::asio::awaitable<void> continueAsGuest();
    // Asks for a sign-in code for `address` (trimmed; an at sign and at most
    // 254 characters); the request ID of the last request for the same
    // address is sent again unless `newRequest`.
    boost::asio::awaitable<void> requestEmailCode(QString address, bool newRequest);
    // Signs in with the e-mailed code: exactly six ASCII digits, untrimmed.
    boost::asio::awaitable<void> verifyEmailCode(QString code);
    // Signs a review account in; refused while signed in with a non-guest account.
    boost::asio::awaitable<void> signInReviewer(QString username, QString password);
    // Asks for an Apple sign-in challenge, published in appleChallenge.
    boost::asio::awaitable<void> requestAppleChallenge();
    // Adopts an access that another device approved for this one.
    void activate(std::string token, AccessConfiguration configuration);
    // Logs the device out and forgets the account here.
    boost::asio::awaitable<void> signOut();
    // Deletes the account at the service and forgets it here. Cancels a
    // connect in flight first, so the deleted token is neither stored again
    // nor handed to a tunnel.
    boost::asio::awaitable<void> deleteAccount();
    // Hands the access token to the diagnostics and the current runtime
    // settings to a running tunnel.
    Q_INVOKABLE void syncDiagnosticsSettings();
    // What the screens call: each starts the operation as a task of the model.
    Q_INVOKABLE void startContinueAsGuest();
    Q_INVOKABLE void startRequestEmailCode(const QString& address, bool newRequest);
    Q_INVOKABLE void startVerifyEmailCode(const QString& code);
    Q_INVOKABLE void startSignInReviewer(const QString& username, const QString& password);
    Q_INVOKABLE void startRequestAppleChallenge();
    Q_INVOKABLE void startSignOut();
    Q_INVOKABLE void startDeleteAccount();
    // The device token that sign-in requests carry (empty: none yet), and the
    // e-mail request ID with the address it was made for.
    const std::string& appleToken() const noexcept { return appleToken_; }
    const std::string& emailRequestID() const noexcept { return emailRequestID_; }

    // --- What the screens write back ---
    // The flags a screen's sheet or alert is bound to go down when the user
    // closes it; the sign-in sheet's "Изменить адрес" drops the challenge and
    // the error; the home screen's reactions reset the guest offer and the
    // sign-in's profile request, and leave a failure of their own in `error`.
    void setNeedsActivation(bool value) { publish(needsActivation_, value, &VPNModel::needsActivationChanged); }
    void setAccessRequired(bool value) { publish(accessRequired_, value, &VPNModel::accessRequiredChanged); }
    void setShowConnectionDiagnosticConsent(bool value) {
        publish(showConnectionDiagnosticConsent_, value, &VPNModel::showConnectionDiagnosticConsentChanged);
    }
    void setAccountDeleted(bool value) { publish(accountDeleted_, value, &VPNModel::accountDeletedChanged); }
    void setShowGuestPlans(bool value) { publish(showGuestPlans_, value, &VPNModel::showGuestPlansChanged); }
    void setProfileAfterLogin(bool value) {
        publish(profileAfterLogin_, value, &VPNModel::profileAfterLoginChanged);
    }
    void setTrafficExhausted(bool value) { publish(trafficExhausted_, value, &VPNModel::trafficExhaustedChanged); }
    void setDeviceLimitReached(bool value) {
        publish(deviceLimitReached_, value, &VPNModel::deviceLimitReachedChanged);
    }
    void clearEmailChallenge() {
        publish(emailChallenge_, std::optional<EmailChallenge>(), &VPNModel::emailChallengeChanged);
    }
    void setActivationError(std::optional<QString> text) {
        publish(activationError_, std::move(text), &VPNModel::activationErrorChanged);
    }
    void setError(std::optional<QString> text) { publish(error_, std::move(text), &VPNModel::errorChanged); }
    // The screenshot tool's picture of the code step: the challenge as if a
    // code had just been sent to `address`.
    void previewEmailChallenge(EmailChallenge challenge, QString address) {
        const double wait = static_cast<double>(challenge.retryAfter);
        publish(emailChallenge_, std::optional<EmailChallenge>(std::move(challenge)), &VPNModel::emailChallengeChanged);
        publish(emailAddress_, std::move(address), &VPNModel::emailAddressChanged);
        publish(emailRetryAt_, now() + wait, &VPNModel::emailRetryAtChanged);
    }

    // The screenshot tool's pictures of the home screen: a daily free status
    // as the service would give it, and the published state of a connect in
    // progress (`busy`) or of a running tunnel.
    void previewDailyFreeStatus(DailyFreeStatus status) {
        publish(dailyFreeStatus_, std::optional<DailyFreeStatus>(std::move(status)), &VPNModel::dailyFreeStatusChanged);
    }
    void previewAccess(std::optional<Date> expiresAt, std::optional<Date> fullTunnelUntil) {
        publish(accessExpiresAt_, std::move(expiresAt), &VPNModel::accessExpiresAtChanged);
        setFullTunnelUntil(fullTunnelUntil);
    }
    void previewNodes(std::vector<NodeStatus> nodes, QString preferred) {
        publish(nodeStatuses_, std::move(nodes), &VPNModel::nodeStatusesChanged);
        publish(preferredNodeID_, std::move(preferred), &VPNModel::preferredNodeIDChanged);
    }
    void previewConnectionState(bool connected, bool busy, QString status, std::optional<QString> progress) {
        publish(status_, std::move(status), &VPNModel::statusChanged);
        publish(connectionProgress_, std::move(progress), &VPNModel::connectionProgressChanged);
        publish(busy_, busy, &VPNModel::busyChanged);
        publish(connected_, connected, &VPNModel::connectedChanged);
    }

    // --- Server list and server switch ---

    // Refreshes the access configuration (after the billing account when
    // `includeBilling`), verifies its node catalog and publishes one row per
    // active node, then probes them all at once and fills in every latency in
    // one step. A call while a refresh runs is dropped. Never throws.
    boost::asio::awaitable<void> loadConnectionDetails(bool includeBilling);
    Q_INVOKABLE void startLoadConnectionDetails(bool includeBilling);
    // Stores the chosen server ("" for automatic choice); while connected in
    // the full mode it restarts the tunnel on it. Never throws.
    boost::asio::awaitable<void> selectNode(QString id);
    Q_INVOKABLE void startSelectNode(const QString& id);
    // The last step of a server switch: the label goes unless an error shows.
    void finishServerSwitch();

    // --- Reserve entry switch and daily free status ---

    // Moves the connection onto the reserve entry (true) or off it (false):
    // readiness, the stop, the stored choice and the new start. Never throws;
    // a cancellation during the stop wait ends it without a reconnect.
    boost::asio::awaitable<void> setReserveSelected(bool selected);
    Q_INVOKABLE void startSetReserveSelected(bool selected);
    // Whether the reserve entry can be used now; publishes why not.
    boost::asio::awaitable<bool> reserveEntryReady();
    // The last step of a reserve switch: the label goes unless an error shows.
    void finishReserveSwitch();
    // Publishes the daily free package's state from the control plane (with
    // the stored access's token, else the public path); none after a failure.
    // Without the VPN-data consent it asks nothing and changes nothing.
    boost::asio::awaitable<void> refreshDailyFreeStatus();
    Q_INVOKABLE void startRefreshDailyFreeStatus();

    // --- State exchange with the tunnel ---

    // Run on every status refresh: starts the exchange loop (the first
    // exchange at once, then one a second after each success) while the
    // tunnel is connecting, connected or reasserting and none runs; otherwise
    // stops it and deletes the browser's tunnel state. A loop ends on its own
    // when an exchange fails, and the next status refresh starts a new one.
    void startDirectSync();
    // One exchange with the tunnel of configuration `session`: sends the
    // current runtime settings and waits at most 2 s for the reply. True when
    // a reply of at most 60,000 bytes arrived, decoded and was applied (its
    // progress text shown while not connected). A reply that arrives after
    // the tunnel left those statuses is not applied.
    boost::asio::awaitable<bool> exchangeDirectState(std::string session);
    // The running tunnel's connection snapshot, or none: asked only while
    // connected or reasserting, waiting at most 2 s.
    boost::asio::awaitable<std::optional<ConnectionSnapshot>> connectionSnapshot();
    const ModelTask& directSyncTask() const noexcept { return directSyncTask_; }

    // --- Stop and resume around an update ---

    // Stops the tunnel before the app is replaced or quits: cancels the
    // connection work, turns on-demand off, asks the tunnel to stop and waits
    // for it (80 polls of 0.25 s). When the tunnel was active and `resume`
    // holds, leaves a resume record for the next start. `directUpdateStopping`
    // stays set after a success. Throws the save's error (the tunnel then
    // runs on, shown as running), the cancellation, or the text of a tunnel
    // that did not stop; each failure clears `directUpdateStopping`.
    boost::asio::awaitable<void> stopForUpdate(bool resume) override;
    // The updater gave the update up: connecting is allowed again and the
    // resume record is removed.
    void updateAborted() override;
    // The last step of the start-up: takes the resume record out of the
    // defaults and reconnects in its mode when an older build wrote it less
    // than 30 minutes ago and the model is neither connected nor busy.
    void resumeAfterUpdate();

private:
    boost::asio::awaitable<void> directSyncLoop(QUuid generation);

public:
signals:
    void accessRequiredChanged();
    void connectionDiagnosticRunningChanged();
    void showConnectionDiagnosticConsentChanged();
    void statusChanged();
    void connectionProgressChanged();
    void startModeChanged();
    void reserveSelectedChanged();
    void changingConnectionChanged();
    void connectionChangeLabelChanged();
    void connectedChanged();
    void busyChanged();
    void recoveringChanged();
    void errorChanged();
    void needsActivationChanged();
    void showGuestPlansChanged();
    void accountDeletedChanged();
    void guestChanged();
    void dailyFreeStatusChanged();
    void accessExpiresAtChanged();
    void fullTunnelUntilChanged();
    void activationBusyChanged();
    void activationErrorChanged();
    void appleChallengeChanged();
    void nodeStatusesChanged();
    void probingNodesChanged();
    void preferredNodeIDChanged();
    void profileAfterLoginChanged();
    void trafficExhaustedChanged();
    void deviceLimitReachedChanged();
    void emailChallengeChanged();
    void emailAddressChanged();
    void emailRetryAtChanged();
    void activeModeChanged();
    // A run of loadSavedState() has ended (with or without consent).
    void savedStateLoaded();

private:
    struct Configured {
        std::string token;
        TunnelProviderManager manager;
    };

    boost::asio::awaitable<std::optional<Configured>> configureTunnel(std::string accessGroup);
    boost::asio::awaitable<AccessConfiguration> refreshConfiguration(const DeviceAccess& copy);
    boost::asio::awaitable<void> startTunnel(std::string token, TunnelProviderManager manager);
    void handleConnectFailure(const std::exception_ptr& failure, bool cancelled);

    tunnelhost::TunnelStatus tunnelStatus() const;
    boost::asio::awaitable<void> fetchDisconnectError(std::string identifier, std::int64_t generation);
    boost::asio::awaitable<void> saveOnDemandOff();
    void updateDailyFreeWarning();
    boost::asio::awaitable<void> scheduleDailyFreeWarning();

    // Starts `body` as the start task; when it ends it clears `startTask`
    // only while that still holds this task (a newer one stays cancellable).
    ModelTask startOwnTask(boost::asio::awaitable<void> body);
    boost::asio::awaitable<void> switchTask();
    boost::asio::awaitable<void> stopAndRefresh();
    // Asks the daemon to stop the configuration's tunnel; a tunnel that is
    // already down is no failure.
    boost::asio::awaitable<void> requestStop();
    void storeReserveSelected(bool value);
    // Every write of the model to the user defaults goes through here. What
    // the model keeps there are the user's choices for the next launch and
    // the resume record; a write that fails (a full disk, a folder that is
    // not private, a file that cannot be read) is logged, and the model goes
    // on with the value it holds: failing the operation for it would leave a
    // sign-out, a switch or a stop half done.
    void writeDefaults(std::string_view key, const std::function<void(DefaultsStore&)>& write);

    // The connection check's task and its journal line.
    boost::asio::awaitable<void> connectionDiagnosticTask(DeviceAccess copy);
    QString diagnosticProgressLine() const;

    // Sign-in and account helpers (vpn_model_account.cpp).
    enum class Adoption { email, review, link };
    // Stores and publishes a signed-in access; false when it could not be stored.
    bool adoptAccess(std::string token, AccessConfiguration configuration, Adoption kind);
    // The pending device token: `appleToken` when set, else chosen and stored.
    void choosePendingToken(bool guestTokenFirst);
    void setActivationBusy(bool value) { publish(activationBusy_, value, &VPNModel::activationBusyChanged); }
    // A sign-in step's failure as the activation error, unless the step
    // was cancelled.
    boost::asio::awaitable<void> showActivationFailure(std::exception_ptr failure);
    // Posts the sign-in that `body` makes (it may choose the pending token,
    // and may fail) to `path` and adopts the configuration it answers under
    // the pending token, or shows the failure.
    boost::asio::awaitable<void> logIn(std::string_view path, std::function<std::string()> body, Adoption kind);
    // The clean-up that sign-out and deletion share once the service agreed;
    // false when the tunnel's configuration could not be saved.
    boost::asio::awaitable<bool> forgetAccountLocally(bool markStop);
    // Publishes a failure of sign-out or deletion (unless cancelled) and re-derives the state.
    boost::asio::awaitable<void> endAccountFailure(std::exception_ptr failure);
    void spawnAccountTask(boost::asio::awaitable<void> work);
    // True while the model still holds the access of `token`: a connect step
    // stores what it fetched for a token only then.
    bool holdsAccessToken(const std::string& token) const noexcept { return access_ && access_->token == token; }
    // Sends the runtime settings to a tunnel session at once, outside the
    // exchange loop's rhythm, and applies the reply (the result is not used).
    void exchangeDirectSettingsNow();

    // Seams of operations built elsewhere.
    boost::asio::awaitable<void> enterReserve();
    void enablePush();
    void startUpdater();

    // Publishing: assigns and emits the change signal only on a change.
    template <class T, class Signal>
    void publish(T& field, T value, Signal signal) {
        if (field == value) return;
        field = std::move(value);
        emit(this->*signal)();
    }
    void publishReserveSelected(bool value);
    void setAccess(std::optional<DeviceAccess> access);
    void setFullTunnelUntil(std::optional<Date> value);
    void setConnectionProgress(std::optional<QString> text) {
        publish(connectionProgress_, std::move(text), &VPNModel::connectionProgressChanged);
    }
    void cancelProgressTask();
    void record(const std::string& kind, const std::string& mode, const std::string& code, const std::string& policy);
    Date now() const;

    CoreServices& services_;
    QtExecutor executor_;  // bound to this model
    Connections connections_;

    // Published fields, in declaration order.
    bool accessRequired_ = false;
    bool connectionDiagnosticRunning_ = false;
    bool showConnectionDiagnosticConsent_ = false;
    QString status_ = QStringLiteral("Выключен");
    std::optional<QString> connectionProgress_{};
    ConnectionMode startMode_ = ConnectionMode::services;
    bool reserveSelected_ = false;
    bool changingConnection_ = false;
    std::optional<QString> connectionChangeLabel_{};
    bool connected_ = false;
    bool busy_ = false;
    bool recovering_ = false;
    std::optional<QString> error_{};
    bool needsActivation_ = false;
    bool showGuestPlans_ = false;
    bool accountDeleted_ = false;
    bool guest_ = false;
    std::optional<DailyFreeStatus> dailyFreeStatus_{};
    std::optional<Date> accessExpiresAt_{};
    std::optional<Date> fullTunnelUntil_{};
    bool activationBusy_ = false;
    std::optional<QString> activationError_{};
    std::optional<AppleChallenge> appleChallenge_{};
    std::vector<NodeStatus> nodeStatuses_{};
    bool probingNodes_ = false;
    QString preferredNodeID_{};
    bool profileAfterLogin_ = false;
    bool trafficExhausted_ = false;
    bool deviceLimitReached_ = false;
    std::optional<EmailChallenge> emailChallenge_{};
    QString emailAddress_{};
    Date emailRetryAt_ = Date::distantPast();

    // Working fields.
    int accessRejections_ = 0;
    ModelTask progressTask_;
    ModelTask startTask_;
    std::optional<DeviceAccess> access_;
    std::optional<TunnelProviderManager> manager_;
    bool observing_ = false;
    std::optional<tunnelhost::TunnelStatus> diagnosticSystemStatus_;
    bool observedActive_ = false;
    bool intentionalStop_ = false;
    std::int64_t disconnectErrorGeneration_ = 0;
    bool dailyWarningArmed_ = false;
    ModelTask directSyncTask_;
    QUuid directSyncGeneration_ = QUuid::createUuid();
    bool directUpdateStopping_ = false;
    std::string appleToken_;
    std::string emailRequestID_;
    std::string emailRequestedAddress_;
    bool updaterStarted_ = false;
};

}  // namespace qm
