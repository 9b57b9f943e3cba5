// The home screen's state and rules: whether it shows the feed or the start
// column, the flags of its sheets, alerts and confirmation (each written back
// when the user closes it), what their buttons and the profile sheet's
// callbacks do, the reactions to the model's changes, and the presence report
// that runs while the screen is shown. PimHomeView.qml lays it out and binds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/core/qt_executor.hpp"
#include "shared/controlplane/access_configuration.hpp"

namespace qm {

class AppContext;
class PimPresenceReport;
class PimSignInForm;
class VPNModel;

// Made by the home screen (one per screen), on the Qt thread; the app's
// objects outlive it. Setting `app` wires it: the sign-in form, the
// reactions and the presence report, which starts at once and ends with the
// presenter.
//
// Reactions, each on a change of the model's value (never on first sight):
//   - showGuestPlans becomes true: it goes back to false, then (deferred) the
//     tariff sheet opens;
//   - accessExpiresAt becomes none: the community model and the billing
//     store are reset;
//   - connected becomes false: the profile and tariff sheets close and the
//     feed's filters go back to the feed, all categories and no search.
// "Deferred" steps run from the Qt event loop after the call that queued
// them has returned, so the sheet asked to close closes first.
class PimHomePresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_MOC_INCLUDE("app/home/pim_sign_in_form.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(qm::PimSignInForm* signIn READ signIn NOTIFY appChanged)
    // The community feed while the tunnel is connected and steady; the start
    // column otherwise (connecting, stopping, switching mode or server).
    Q_PROPERTY(bool showsFeed READ showsFeed NOTIFY showsFeedChanged)

    Q_PROPERTY(bool showProfile READ showProfile WRITE setShowProfile NOTIFY showProfileChanged)
    Q_PROPERTY(bool showAccessLink READ showAccessLink WRITE setShowAccessLink NOTIFY showAccessLinkChanged)
    Q_PROPERTY(bool showBilling READ showBilling WRITE setShowBilling NOTIFY showBillingChanged)
    Q_PROPERTY(QString billingInitialPage READ billingInitialPage WRITE setBillingInitialPage NOTIFY
                   billingInitialPageChanged)
    Q_PROPERTY(bool confirmAccountDeletion READ confirmAccountDeletion WRITE setConfirmAccountDeletion NOTIFY
                   confirmAccountDeletionChanged)
    Q_PROPERTY(bool showConnection READ showConnection WRITE setShowConnection NOTIFY showConnectionChanged)
    Q_PROPERTY(bool showServers READ showServers WRITE setShowServers NOTIFY showServersChanged)
    Q_PROPERTY(bool showVPNChoices READ showVPNChoices WRITE setShowVPNChoices NOTIFY showVPNChoicesChanged)

    // The access-required alert's message: the daily free package's
    // invitation while the model's daily free status says it is enabled.
    Q_PROPERTY(QString accessRequiredMessage READ accessRequiredMessage NOTIFY accessRequiredMessageChanged)
    // The profile sheet offers its sign-in entry only to a guest.
    Q_PROPERTY(bool offersLogin READ offersLogin NOTIFY offersLoginChanged)
    // Every fixed text of the screen's alerts, by the names of HomeTexts.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit PimHomePresenter(QObject* parent = nullptr);
    ~PimHomePresenter() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    PimSignInForm* signIn() const noexcept { return signIn_; }
    PimPresenceReport* presenceReport() const noexcept { return report_; }

    bool showsFeed() const;
    bool showProfile() const noexcept { return showProfile_; }
    void setShowProfile(bool value);
    bool showAccessLink() const noexcept { return showAccessLink_; }
    void setShowAccessLink(bool value);
    bool showBilling() const noexcept { return showBilling_; }
    void setShowBilling(bool value);
    const QString& billingInitialPage() const noexcept { return billingInitialPage_; }
    void setBillingInitialPage(const QString& value);
    bool confirmAccountDeletion() const noexcept { return confirmAccountDeletion_; }
    void setConfirmAccountDeletion(bool value);
    bool showConnection() const noexcept { return showConnection_; }
    void setShowConnection(bool value);
    bool showServers() const noexcept { return showServers_; }
    void setShowServers(bool value);
    bool showVPNChoices() const noexcept { return showVPNChoices_; }
    void setShowVPNChoices(bool value);
    QString accessRequiredMessage() const;
    bool offersLogin() const;
    static QVariantMap texts();

    // --- The access-required alert ---
    Q_INVOKABLE void accessRequiredSignIn();      // "Войти в аккаунт": the sign-in sheet
    Q_INVOKABLE void accessRequiredLinkDevice();  // "Привязать устройство": the device-link sheet
    Q_INVOKABLE void accessRequiredBuy();         // "Купить подписку": the tariff sheet
    Q_INVOKABLE void accessRequiredClosed();
    // --- The account-deleted alert and the deletion confirmation ---
    Q_INVOKABLE void accountDeletedClosed();
    Q_INVOKABLE void confirmDeletion();  // "Удалить аккаунт": the model deletes the account
    Q_INVOKABLE void deletionConfirmationClosed();
    // --- The quota alerts ---
    // "Докупить трафик": the page "extras" first, then the tariff sheet.
    Q_INVOKABLE void trafficBuyMore();
    Q_INVOKABLE void trafficAlertClosed();
    Q_INVOKABLE void deviceLimitDevices();  // "Устройства": the profile sheet
    Q_INVOKABLE void deviceLimitAddSeat();  // "Добавить место": the tariff sheet, its page as it is
    Q_INVOKABLE void deviceLimitAlertClosed();
    // --- The connection check's alert ---
    Q_INVOKABLE void connectionCheckConfirmed();  // "Проверить и отправить": the model's check
    Q_INVOKABLE void connectionCheckClosed();

    // --- Sheets closed by any means ---
    Q_INVOKABLE void profileClosed();
    // The page goes back to "access" and the model loads its saved state again.
    Q_INVOKABLE void billingClosed();
    Q_INVOKABLE void accessLinkClosed();
    Q_INVOKABLE void vpnChoicesClosed();
    Q_INVOKABLE void connectionClosed();
    Q_INVOKABLE void serversClosed();
    // needsActivation goes down; after a sign-in that asked for it, the
    // profile sheet opens (deferred) and the request is cleared.
    Q_INVOKABLE void signInClosed();
    // The connection and server sheets load the connection details (with the
    // billing account) each time they open.
    Q_INVOKABLE void loadConnectionDetails();

    // --- The profile sheet's callbacks ---
    Q_INVOKABLE void profileBilling();     // closes; deferred: the tariff sheet
    Q_INVOKABLE void profileDisconnect();  // closes; at once: the model toggles the connection
    Q_INVOKABLE void profileConnection();  // closes; deferred: the connection sheet
    // Asks for the permission to notify (the app's own switch when it was
    // refused); a failure goes to the model's error.
    Q_INVOKABLE void profileNotifications();
    Q_INVOKABLE void profileLogin();   // guests only: closes; deferred: the sign-in sheet
    Q_INVOKABLE void profileDelete();  // closes; deferred: the deletion confirmation
    // Signs out; when the access is gone afterwards the community model is
    // reset and the profile sheet closes, otherwise it stays.
    Q_INVOKABLE void profileSignOut();
    Q_INVOKABLE void profileDiagnosticsChange();

    // A device-link sheet reported the access another device approved.
    void deviceLinked(std::string token, AccessConfiguration configuration);

signals:
    void appChanged();
    void showsFeedChanged();
    void showProfileChanged();
    void showAccessLinkChanged();
    void showBillingChanged();
    void billingInitialPageChanged();
    void confirmAccountDeletionChanged();
    void showConnectionChanged();
    void showServersChanged();
    void showVPNChoicesChanged();
    void accessRequiredMessageChanged();
    void offersLoginChanged();

private:
    VPNModel* model() const;
    // Runs `step` from the event loop, after the current call has returned.
    void deferred(std::function<void()> step);
    void onShowGuestPlansChanged();
    void onAccessExpiresAtChanged();
    void onConnectedChanged();

    QPointer<AppContext> app_;
    PimSignInForm* signIn_ = nullptr;
    PimPresenceReport* report_ = nullptr;
    bool showProfile_ = false;
    bool showAccessLink_ = false;
    bool showBilling_ = false;
    QString billingInitialPage_;
    bool confirmAccountDeletion_ = false;
    bool showConnection_ = false;
    bool showServers_ = false;
    bool showVPNChoices_ = false;
};

}  // namespace qm
