// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#pragma pop_macro("emit")

#include "app/home/pim_home_presenter.hpp"

#include <boost/asio/co_spawn.hpp>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/connection/model_task.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/home/home_texts.hpp"
#include "app/home/pim_presence_report.hpp"
#include "app/home/pim_sign_in_form.hpp"
#include "app/home/start_texts.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/desktop_push_delegate.hpp"
#include "platform/core/error.hpp"

namespace qm {

namespace {

// The texts hold Cyrillic, so they are decoded as UTF-8; a Latin-1 conversion would garble them.
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// Starts on the same page that billingClosed restores, so the first opening and later ones begin
// alike. Until setApp runs there is no model, and the methods below have to cope with that.
PimHomePresenter::PimHomePresenter(QObject* parent)
    : QObject(parent), billingInitialPage_(text(HomeTexts::accessPage)) {}

PimHomePresenter::~PimHomePresenter() = default;

// Null before setApp and again once the context is destroyed, because app_ is a QPointer that
// clears itself. Callers therefore test the result each time instead of keeping it; a non-null
// result also proves that app_ is set.
VPNModel* PimHomePresenter::model() const { return app_ ? app_->model() : nullptr; }

void PimHomePresenter::setApp(AppContext* app) {
    if (app_ == app) return;
    // One screen, one set of app objects: the first one given stays.
    if (app_ || !app) return;
    // Set before anything is wired, since model() and every handler connected below reach the app
    // through it.
    app_ = app;
    VPNModel* vpn = app->model();
    // Both helpers get this presenter as their QObject parent, so they are destroyed with it and
    // the raw pointers need no delete.
    signIn_ = new PimSignInForm(*vpn, app->services(), app->executor(), this);
    report_ = new PimPresenceReport(*vpn, app->services(), app->community(), app->executor(), this);

    // showsFeed is computed from three model values, so a change of any of them must announce it.
    // The signal may fire although the result stays the same.
    connect(vpn, &VPNModel::connectedChanged, this, &PimHomePresenter::showsFeedChanged);
    connect(vpn, &VPNModel::busyChanged, this, &PimHomePresenter::showsFeedChanged);
    connect(vpn, &VPNModel::connectionChangeLabelChanged, this, &PimHomePresenter::showsFeedChanged);
    connect(vpn, &VPNModel::dailyFreeStatusChanged, this, &PimHomePresenter::accessRequiredMessageChanged);
    connect(vpn, &VPNModel::guestChanged, this, &PimHomePresenter::offersLoginChanged);
    connect(vpn, &VPNModel::showGuestPlansChanged, this, &PimHomePresenter::onShowGuestPlansChanged);
    connect(vpn, &VPNModel::accessExpiresAtChanged, this, &PimHomePresenter::onAccessExpiresAtChanged);
    // The second connection to connectedChanged. Qt calls slots in the order they were connected,
    // so bindings hear about showsFeed before onConnectedChanged closes sheets and resets the
    // filters.
    connect(vpn, &VPNModel::connectedChanged, this, &PimHomePresenter::onConnectedChanged);

    report_->start();
    // Bindings evaluated before the app was set saw a null model: no feed, an empty message, no
    // login offer. These four signals make them read the values again.
    emit appChanged();
    emit showsFeedChanged();
    emit accessRequiredMessageChanged();
    emit offersLoginChanged();
}

bool PimHomePresenter::showsFeed() const {
    const VPNModel* vpn = model();
    // All three conditions must hold: a connected tunnel with a mode switch under way still has a
    // change label, so the result is false and the start column shows.
    return vpn && vpn->connected() && !vpn->busy() && !vpn->connectionChangeLabel();
}

// Each generated setter returns early on an equal value. A sheet's close callback can then repeat
// a close already made here without a second signal, and two-way bindings settle.
#define QM_HOME_SETTER(Name, field, signal)          \
    void PimHomePresenter::Name(bool value) {        \
        if (field == value) return;                  \
        field = value;                               \
        emit signal();                               \
    }
QM_HOME_SETTER(setShowProfile, showProfile_, showProfileChanged)
QM_HOME_SETTER(setShowAccessLink, showAccessLink_, showAccessLinkChanged)
QM_HOME_SETTER(setShowBilling, showBilling_, showBillingChanged)
QM_HOME_SETTER(setConfirmAccountDeletion, confirmAccountDeletion_, confirmAccountDeletionChanged)
QM_HOME_SETTER(setShowConnection, showConnection_, showConnectionChanged)
QM_HOME_SETTER(setShowServers, showServers_, showServersChanged)
QM_HOME_SETTER(setShowVPNChoices, showVPNChoices_, showVPNChoicesChanged)
#undef QM_HOME_SETTER

void PimHomePresenter::setBillingInitialPage(const QString& value) {
    if (billingInitialPage_ == value) return;
    billingInitialPage_ = value;
    emit billingInitialPageChanged();
}

QString PimHomePresenter::accessRequiredMessage() const {
    const VPNModel* vpn = model();
    // The status may be absent, so it is tested before its enabled field is read. An absent or
    // disabled status and a missing model all end in the empty string.
    if (vpn && vpn->dailyFreeStatus() && vpn->dailyFreeStatus()->enabled) {
        return text(HomeTexts::accessRequiredDailyFree);
    }
    return {};
}

bool PimHomePresenter::offersLogin() const {
    const VPNModel* vpn = model();
    return vpn && vpn->guest();
}

QVariantMap PimHomePresenter::texts() {
    const std::pair<const char*, const char*> all[] = {
        {"accessRequiredTitle", HomeTexts::accessRequiredTitle},
        {"signIn", HomeTexts::signIn},
        {"linkDevice", HomeTexts::linkDevice},
        {"buySubscription", HomeTexts::buySubscription},
        {"later", HomeTexts::later},
        {"accountDeletedTitle", HomeTexts::accountDeletedTitle},
        {"accountDeletedMessage", HomeTexts::accountDeletedMessage},
        {"done", HomeTexts::done},
        {"deleteTitle", HomeTexts::deleteTitle},
        {"deleteMessage", HomeTexts::deleteMessage},
        {"deleteAccount", HomeTexts::deleteAccount},
        {"cancel", HomeTexts::cancel},
        {"trafficTitle", HomeTexts::trafficTitle},
        {"trafficMessage", HomeTexts::trafficMessage},
        {"buyTraffic", HomeTexts::buyTraffic},
        {"deviceLimitTitle", HomeTexts::deviceLimitTitle},
        {"devices", HomeTexts::devices},
        {"addSeat", HomeTexts::addSeat},
        {"checkTitle", StartTexts::checkTitle},
        {"checkMessage", StartTexts::checkMessage},
        {"checkCancel", StartTexts::checkCancel},
        {"checkSend", StartTexts::checkSend},
    };
    QVariantMap map;
    // The keys are plain ASCII identifiers for QML, so Latin-1 is enough for them; the values go
    // through the UTF-8 helper.
    for (const auto& [name, value] : all) map.insert(QString::fromLatin1(name), text(value));
    return map;
}

void PimHomePresenter::deferred(std::function<void()> step) {
    // Passing this as the context object makes Qt drop the queued step if the presenter is
    // destroyed first, which is why the steps may capture a bare this.
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// --- Alerts ---

void PimHomePresenter::accessRequiredSignIn() {
    // Only raises the sign-in flag; the alert's own flag is lowered separately in
    // accessRequiredClosed.
    if (VPNModel* vpn = model()) vpn->setNeedsActivation(true);
}

void PimHomePresenter::accessRequiredLinkDevice() { setShowAccessLink(true); }

void PimHomePresenter::accessRequiredBuy() { setShowBilling(true); }

void PimHomePresenter::accessRequiredClosed() {
    if (VPNModel* vpn = model()) vpn->setAccessRequired(false);
}

void PimHomePresenter::accountDeletedClosed() {
    if (VPNModel* vpn = model()) vpn->setAccountDeleted(false);
}

void PimHomePresenter::confirmDeletion() {
    if (VPNModel* vpn = model()) vpn->startDeleteAccount();
}

void PimHomePresenter::deletionConfirmationClosed() { setConfirmAccountDeletion(false); }

void PimHomePresenter::trafficBuyMore() {
    // The page first, so the sheet opens on it.
    setBillingInitialPage(text(HomeTexts::extrasPage));
    setShowBilling(true);
}

void PimHomePresenter::trafficAlertClosed() {
    if (VPNModel* vpn = model()) vpn->setTrafficExhausted(false);
}

void PimHomePresenter::deviceLimitDevices() { setShowProfile(true); }

// Unlike trafficBuyMore it sets no page, so the sheet opens on whatever billingInitialPage holds,
// which is the access page after an earlier billingClosed.
void PimHomePresenter::deviceLimitAddSeat() { setShowBilling(true); }

void PimHomePresenter::deviceLimitAlertClosed() {
    if (VPNModel* vpn = model()) vpn->setDeviceLimitReached(false);
}

void PimHomePresenter::connectionCheckConfirmed() {
    if (VPNModel* vpn = model()) vpn->runConnectionDiagnostic();
}

void PimHomePresenter::connectionCheckClosed() {
    if (VPNModel* vpn = model()) vpn->setShowConnectionDiagnosticConsent(false);
}

// --- Sheets ---

void PimHomePresenter::profileClosed() { setShowProfile(false); }

void PimHomePresenter::billingClosed() {
    // The flag goes down before the page is restored, so the page does not change while the sheet
    // is still marked as shown.
    setShowBilling(false);
    setBillingInitialPage(text(HomeTexts::accessPage));
    if (VPNModel* vpn = model()) vpn->startLoadSavedState();
}

void PimHomePresenter::accessLinkClosed() { setShowAccessLink(false); }

void PimHomePresenter::vpnChoicesClosed() { setShowVPNChoices(false); }

void PimHomePresenter::connectionClosed() { setShowConnection(false); }

void PimHomePresenter::serversClosed() { setShowServers(false); }

void PimHomePresenter::signInClosed() {
    VPNModel* vpn = model();
    if (!vpn) return;
    vpn->setNeedsActivation(false);
    // The sheet closes as soon as a sign-in lowers needsActivation, before
    // that sign-in has asked for the profile: look once it has returned.
    deferred([this] {
        // The model is fetched again rather than captured, because the context may have gone
        // between queuing and running this step.
        VPNModel* model = this->model();
        if (!model || !model->profileAfterLogin()) return;
        // Cleared before the profile opens, so one request opens it once and a later close of the
        // sign-in sheet does not open it again.
        model->setProfileAfterLogin(false);
        setShowProfile(true);
    });
}

void PimHomePresenter::loadConnectionDetails() {
    if (VPNModel* vpn = model()) vpn->startLoadConnectionDetails(true);
}

// --- The profile sheet's callbacks ---

void PimHomePresenter::profileBilling() {
    setShowProfile(false);
    deferred([this] { setShowBilling(true); });
}

void PimHomePresenter::profileDisconnect() {
    setShowProfile(false);
    // Not deferred like its neighbours, since no other sheet has to wait for the profile to close.
    if (VPNModel* vpn = model()) vpn->toggleConnection();
}

void PimHomePresenter::profileConnection() {
    setShowProfile(false);
    deferred([this] { setShowConnection(true); });
}

void PimHomePresenter::profileNotifications() {
    // The desktop's push delegate asks (or sends the user to the app's own
    // switch when notifications were refused); a failed question leaves its
    // text in the model's error, and the profile sheet stays open.
    DesktopPushDelegate* push = app_ ? app_->pushDelegate() : nullptr;
    if (!push) return;
    // The coroutine is not tied to the presenter and may finish after it is gone; the weak pointer
    // lets the handler notice that.
    QPointer<PimHomePresenter> self(this);
    boost::asio::co_spawn(app_->executor(), push->requestNotificationPermission(), [self](std::exception_ptr failure) {
        // A null failure means success, and a cancellation is not an error to show; both leave the
        // model's error untouched.
        if (!failure || isCancellationFailure(failure)) return;
        try {
            std::rethrow_exception(failure);
        } catch (const Error& error) {
            if (self && self->model()) self->model()->setError(QString::fromStdString(error.text()));
        }
    });
}

void PimHomePresenter::profileLogin() {
    // Checked here as well as in the view, because guest status can change while the sheet is
    // open.
    if (!offersLogin()) return;
    setShowProfile(false);
    deferred([this] {
        if (VPNModel* vpn = model()) vpn->setNeedsActivation(true);
    });
}

void PimHomePresenter::profileDelete() {
    setShowProfile(false);
    deferred([this] { setConfirmAccountDeletion(true); });
}

void PimHomePresenter::profileSignOut() {
    VPNModel* vpn = model();
    if (!vpn) return;
    QPointer<PimHomePresenter> self(this);
    boost::asio::co_spawn(app_->executor(), vpn->signOut(), [self](std::exception_ptr failure) {
        // A real failure is rethrown out of the handler and changes nothing here. A cancelled
        // sign-out goes on to the access check below, which decides by what the model now holds.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
        if (!self || !self->model()) return;
        // Only the access decides: still held, nothing changes here.
        if (self->model()->accessExpiresAt()) return;
        // app_ is valid here because model() was just non-null. The reaction to
        // accessExpiresAtChanged may already have reset the community model; this call covers the
        // sign-out path itself.
        self->app_->communityModel()->reset();
        self->setShowProfile(false);
    });
}

void PimHomePresenter::profileDiagnosticsChange() {
    if (VPNModel* vpn = model()) vpn->syncDiagnosticsSettings();
}

void PimHomePresenter::deviceLinked(std::string token, AccessConfiguration configuration) {
    if (VPNModel* vpn = model()) vpn->activate(std::move(token), std::move(configuration));
}

// --- Reactions ---

void PimHomePresenter::onShowGuestPlansChanged() {
    VPNModel* vpn = model();
    // Lowering the flag on the next line can signal again and re-enter this method; the second
    // pass finds it false and stops here.
    if (!vpn || !vpn->showGuestPlans()) return;
    vpn->setShowGuestPlans(false);
    deferred([this] { setShowBilling(true); });
}

void PimHomePresenter::onAccessExpiresAtChanged() {
    VPNModel* vpn = model();
    // Only the loss of access matters: a renewal that replaces one expiry with another returns
    // here and keeps the loaded community and billing data.
    if (!vpn || vpn->accessExpiresAt()) return;
    app_->communityModel()->reset();
    app_->billing()->reset();
}

void PimHomePresenter::onConnectedChanged() {
    VPNModel* vpn = model();
    if (!vpn || vpn->connected()) return;
    // Only these two sheets close on a disconnect; the connection, server and access-link flags
    // keep their values.
    setShowProfile(false);
    setShowBilling(false);
    PimCommunityModel* community = app_->communityModel();
    community->setMode(QStringLiteral("feed"));
    community->setMood(PimCommunityModel::allMoods);
    community->setSearch(QString());
}

}  // namespace qm
