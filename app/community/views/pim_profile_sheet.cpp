// Asio's headers come before Qt's "emit" macro.
#include <boost/asio/co_spawn.hpp>

#include "app/community/views/pim_profile_sheet.hpp"

#include <exception>
#include <utility>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_profile_editor.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/home/pim_home_presenter.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/photo_sources.hpp"
#include "app/shell/url_opener.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/connection_diagnostics_consent.hpp"
#include "shared/connectionstate/core_services.hpp"

namespace qm {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

struct PageEntry {
    const char* id;
    const char* title;
};

// The pages and their titles; any other id shows the main menu.
constexpr PageEntry pages[] = {
    {"profile", "Профиль"},
    {"edit", "Редактирование профиля"},
    {"help", "Помощь и документы"},
    {"account", "Настройки аккаунта"},
    {"devices", "Устройства"},
    {"notifications", "Уведомления"},
    {"bonuses", "Бонусы и друзья"},
};

// The result points into the constant table and stays valid; null means an unknown id, which
// shownPage and pageTitle turn into the main menu.
const PageEntry* pageEntry(const QString& id) {
    for (const PageEntry& entry : pages) {
        if (id == QLatin1String(entry.id)) return &entry;
    }
    return nullptr;
}

// Reads the same five keys that revokeDeviceValue writes. A missing key gives an empty text or
// false, so askRevoke checks the id before calling this.
PimBillingDevice deviceOf(const QVariantMap& map) {
    PimBillingDevice device;
    device.id = map.value(QStringLiteral("id")).toString().toStdString();
    device.label = map.value(QStringLiteral("label")).toString().toStdString();
    device.platform = map.value(QStringLiteral("platform")).toString().toStdString();
    device.revoked = map.value(QStringLiteral("revoked")).toBool();
    device.allowed = map.value(QStringLiteral("allowed")).toBool();
    return device;
}

}  // namespace

// The editor is a child of the sheet, so Qt deletes it with the sheet, and the raw pointer is
// valid for the sheet's whole life.
PimProfileSheet::PimProfileSheet(QObject* parent) : QObject(parent), editor_(new PimProfileEditor(this)) {
    // A saved profile returns the sheet to its menu.
    connect(editor_, &PimProfileEditor::saved, this, [this] { showPage(QStringLiteral("profile")); });
}

// The opening task works on this object's models and editor, so it is cancelled before the members
// are destroyed.
PimProfileSheet::~PimProfileSheet() { opening_.cancel(); }

AppContext* PimProfileSheet::app() const { return app_; }
PimHomePresenter* PimProfileSheet::home() const { return home_; }
PimCommunityModel* PimProfileSheet::model() const { return model_; }
PimBillingStore* PimProfileSheet::billing() const { return billing_; }

void PimProfileSheet::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    if (app) {
        editor_->setPhotos(app->photos());
        CoreServices& core = app->services();
        // The function below is stored in the services and may be called after the app context is
        // gone. The guarded pointer turns that call into "no access" instead of a dangling read.
        QPointer<AppContext> context = app;
        // The values are matched to the fields of Services by position; a field added or moved
        // there must be added or moved here too.
        setServices(Services{app->executor(), core.sharedStore(),
                             [context]() -> std::optional<DeviceAccess> {
                                 if (!context || !context->model()) return std::nullopt;
                                 return context->model()->access();
                             },
                             core.diagnostics(), app->urlOpener(), core.sharedClock(),
                             core.identity().infoString(InfoKey::shortVersion),
                             core.identity().infoString(InfoKey::buildVersion)});
    }
    // Emitted after the services are in place, because the menu answers this signal by reading the
    // version and the clock from them.
    emit appChanged();
}

void PimProfileSheet::setServices(Services services) {
    services_ = std::move(services);
    const auto& diagnostics = services_->diagnostics;
    // Without a diagnostics service the consent shows as off. The change is signalled only if it
    // differs from the value shown before.
    setDiagnosticConsent(diagnostics && ConnectionDiagnostics::isOn(diagnostics->loadConsent()));
}

void PimProfileSheet::setHome(PimHomePresenter* home) {
    if (home_ == home) return;
    if (home_) disconnect(home_, nullptr, this, nullptr);
    home_ = home;
    // callHome runs again when the offer of sign-in changes, since the login callback exists only
    // while it is offered.
    if (home) connect(home, &PimHomePresenter::offersLoginChanged, this, &PimProfileSheet::callHome);
    callHome();
    emit homeChanged();
}

// The home screen's callbacks, each through its presenter while it lives;
// sign-in only while the presenter offers it (a guest access).
void PimProfileSheet::callHome() {
    if (!home_) {
        // An empty set makes every has flag false, so the sheet loses its controls together with
        // its presenter.
        setCallbacks({});
        return;
    }
    QPointer<PimHomePresenter> home = home_;
    // Turns a presenter method into a callback that holds a guarded pointer. A callback copied
    // elsewhere, as revokeSelectedDevice does with signOut, can outlive the presenter and then
    // does nothing.
    const auto through = [home](void (PimHomePresenter::*action)()) {
        return [home, action] {
            if (home) (home.data()->*action)();
        };
    };
    // The order follows the fields of Callbacks. The empty fifth place is login, filled below when
    // the presenter offers it.
    Callbacks callbacks{through(&PimHomePresenter::profileBilling),
                        through(&PimHomePresenter::profileDisconnect),
                        through(&PimHomePresenter::profileConnection),
                        through(&PimHomePresenter::profileNotifications),
                        {},
                        through(&PimHomePresenter::profileDelete),
                        through(&PimHomePresenter::profileSignOut),
                        through(&PimHomePresenter::profileDiagnosticsChange)};
    if (home_->offersLogin()) callbacks.login = through(&PimHomePresenter::profileLogin);
    setCallbacks(std::move(callbacks));
}

void PimProfileSheet::setCallbacks(Callbacks callbacks) {
    callbacks_ = std::move(callbacks);
    // Emitted on each call, because std::function values cannot be compared with each other.
    emit callbacksChanged();
}

void PimProfileSheet::setModel(PimCommunityModel* model) {
    if (model_ == model) return;
    model_ = model;
    // The editor works on the same model and receives it before modelChanged, so listeners find
    // both in step.
    editor_->setModel(model);
    emit modelChanged();
}

void PimProfileSheet::setBilling(PimBillingStore* billing) {
    if (billing_ == billing) return;
    billing_ = billing;
    emit billingChanged();
}

QString PimProfileSheet::shownPage() const {
    // page_ keeps an unknown id as it was given; only what is shown falls back. Here and in
    // pageTitle the fallback must name the same page.
    return pageEntry(page_) ? page_ : QStringLiteral("profile");
}

QString PimProfileSheet::pageTitle() const {
    const PageEntry* entry = pageEntry(page_);
    // The first entry of the table has to stay "profile", or the title would no longer match the
    // page that shownPage falls back to.
    return text(entry ? entry->title : pages[0].title);
}

void PimProfileSheet::setActionError(const QString& text) {
    // Equal values are dropped here and in the setters below, so a binding that writes back the
    // value it has just read causes no further signal.
    if (actionError_ == text) return;
    actionError_ = text;
    emit actionErrorChanged();
}

void PimProfileSheet::setDiagnosticConsent(bool value) {
    if (diagnosticConsent_ == value) return;
    diagnosticConsent_ = value;
    emit diagnosticConsentChanged();
}

void PimProfileSheet::setConfirmDiagnostics(bool value) {
    if (confirmDiagnostics_ == value) return;
    confirmDiagnostics_ = value;
    emit confirmDiagnosticsChanged();
}

void PimProfileSheet::setConfirmSignOut(bool value) {
    if (confirmSignOut_ == value) return;
    confirmSignOut_ = value;
    emit confirmSignOutChanged();
}

void PimProfileSheet::setConfirmAvatarDelete(bool value) {
    if (confirmAvatarDelete_ == value) return;
    confirmAvatarDelete_ = value;
    emit confirmAvatarDeleteChanged();
}

void PimProfileSheet::setLinkingDevice(bool value) {
    if (linkingDevice_ == value) return;
    linkingDevice_ = value;
    emit linkingDeviceChanged();
}

QVariant PimProfileSheet::revokeDeviceValue() const {
    // An empty QVariant tells QML that no confirmation is pending.
    if (!revokeDevice_) return {};
    return QVariantMap{{QStringLiteral("id"), QString::fromStdString(revokeDevice_->id)},
                       {QStringLiteral("label"), QString::fromStdString(revokeDevice_->label)},
                       {QStringLiteral("platform"), QString::fromStdString(revokeDevice_->platform)},
                       {QStringLiteral("revoked"), revokeDevice_->revoked},
                       {QStringLiteral("allowed"), revokeDevice_->allowed}};
}

void PimProfileSheet::setRevokeDevice(std::optional<PimBillingDevice> device) {
    if (revokeDevice_ == device) return;
    revokeDevice_ = std::move(device);
    emit revokeDeviceChanged();
}

QVariantMap PimProfileSheet::texts() {
    const std::pair<const char*, const char*> all[] = {
        {"back", "Профиль"},
        {"notificationsText",
         "Уведомим о новых сердечках и комментариях к твоим котикам. Об окончании доступа напомним за 5, 3 и 1 день; "
         "письмо придёт на почту аккаунта."},
        {"allowNotifications", "Разрешить уведомления"},
        {"diagnosticsTitle", "Делиться диагностикой?"},
        {"diagnosticsMessage", Texts::diagnosticsText},
        {"diagnosticsAgree", "Согласен, включить"},
        {"cancel", "Отмена"},
        {"avatarDeleteTitle", "Удалить аватарку?"},
        {"avatarDelete", "Удалить"},
        {"signOutTitle", "Выйти из аккаунта?"},
        {"signOutMessage", "VPN отключится, место устройства освободится. Аккаунт, подписка и котики сохранятся."},
        {"signOut", "Выйти"},
        {"revokeTitle", "Отключить устройство?"},
        {"revokeMessage", "На этом устройстве потребуется снова войти в аккаунт."},
        {"revoke", "Отключить"},
    };
    QVariantMap map;
    for (const auto& [name, value] : all) map.insert(QString::fromLatin1(name), text(value));
    return map;
}

void PimProfileSheet::showPage(const QString& id) {
    if (page_ == id) return;
    page_ = id;
    emit pageChanged();
}

void PimProfileSheet::open() {
    // Without services there is no executor to run the loads on. The call then leaves everything
    // as it is, the page included, and open can be called again later. The callbacks must be set
    // before this call, as the next step depends on them.
    if (opening_ || !services_) return;
    // The feed's presentation shows the editor at once, still disabled.
    if (!callbacks_.billing) showPage(QStringLiteral("edit"));
    opening_ = ModelTask::spawn(services_->executor.boundTo(this), loadOnOpen());
}

// Each pointer is checked just before its own load, not at the start: the billing store is looked
// at after the profile load has ended, so a store set or destroyed in the meantime is respected.
boost::asio::awaitable<void> PimProfileSheet::loadOnOpen() {
    // Neither load throws: their failures stay in the models. One after the
    // other, never together.
    if (model_) co_await model_->loadProfile();
    // Comes after the profile load, so the editor can take over what that load brought; it also
    // runs when there is no model.
    editor_->takeOpeningLoad();
    if (billing_) co_await billing_->loadAccount();
}

void PimProfileSheet::openEditor() {
    // The draft is filled before the page changes, so the editor does not appear with an older
    // draft.
    editor_->fillDraft();
    showPage(QStringLiteral("edit"));
}

bool PimProfileSheet::writeConsent(bool enabled) {
    // False covers a missing service as well as a failed write, so callers need not tell the two
    // apart.
    return services_ && services_->diagnostics && services_->diagnostics->setConsent(enabled);
}

void PimProfileSheet::switchDiagnostics(bool on) {
    if (on) {
        // Nothing changes until the user agrees in the confirmation.
        setConfirmDiagnostics(true);
        // The value has not changed, but the control the user flipped has. The signal makes its
        // binding read the stored consent again and return to off until the user agrees.
        emit diagnosticConsentChanged();
        return;
    }
    // A consent that cannot be written stays on, and the switch with it.
    if (writeConsent(false)) setDiagnosticConsent(false);
    // Needed when the write failed: setDiagnosticConsent was then skipped, and this signal alone
    // returns the control to on.
    emit diagnosticConsentChanged();
    if (callbacks_.diagnosticsChange) callbacks_.diagnosticsChange();
}

void PimProfileSheet::enableDiagnostics() {
    // The flag takes the result of the write: if the agreement could not be stored, the consent
    // shows as off.
    setDiagnosticConsent(writeConsent(true));
    if (callbacks_.diagnosticsChange) callbacks_.diagnosticsChange();
}

void PimProfileSheet::askRevoke(const QVariant& device) {
    const QVariantMap map = device.toMap();
    // The id is what the revocation sends and what isThisDevice compares, so a record without one
    // opens no confirmation.
    if (map.value(QStringLiteral("id")).toString().isEmpty()) return;
    setRevokeDevice(deviceOf(map));
}

bool PimProfileSheet::isThisDevice(const PimBillingDevice& device) const {
    if (!services_) return false;
    std::optional<DeviceAccess> access;
    try {
        // Only an exception leads to the fallback below. A store that can be read but holds no
        // access answers "not this device".
        access = services_->store.load<DeviceAccess>(SharedSecureStore::Account::active);
    } catch (const std::exception&) {
        // A store that cannot be read (a locked keyring, a damaged item)
        // must not leave a revoked device signed in: the access the
        // connection model holds says which device this is.
        access = services_->currentAccess ? services_->currentAccess() : std::nullopt;
    }
    return access && access->configuration.deviceID == device.id;
}

void PimProfileSheet::revokeSelectedDevice() {
    if (revokeDevice_ && billing_ && services_) {
        // The task belongs to neither the page nor the presentation: a
        // disconnection started just before the sheet closes still ends, and
        // may still sign out.
        const bool thisDevice = isThisDevice(*revokeDevice_);
        // The task gets guarded or copied values and nothing of the sheet, so it can go on after
        // the sheet is destroyed.
        QPointer<PimBillingStore> billing = billing_;
        // The coroutine lambda captures nothing and takes its data as parameters by value, because
        // parameters are copied into the coroutine's frame. Captures would live in the temporary
        // lambda, which is gone before the coroutine resumes.
        boost::asio::co_spawn(
            services_->executor,
            [](QPointer<PimBillingStore> billing, std::string id, bool thisDevice,
               std::function<void()> signOut) -> boost::asio::awaitable<void> {
                // The store may be destroyed between the start of the task and its first step.
                if (!billing) co_return;
                const bool freed = co_await billing->revokeDevice(std::move(id));
                // A refusal leaves its text in the store, which the devices
                // page shows.
                if (freed && thisDevice && signOut) signOut();
            }(billing, revokeDevice_->id, thisDevice, callbacks_.signOut),
            [](std::exception_ptr failure) {
                // A cancellation is a normal end and is dropped; any other exception is thrown on
                // from the handler to the executor rather than lost.
                if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
            });
    }
    // Runs after the id was copied into the task, which therefore does not depend on the
    // selection. It also closes the confirmation when there was nothing to start.
    setRevokeDevice(std::nullopt);
}

// If the selection was already cleared by revokeSelectedDevice, the equality check in the setter
// makes this a no-op, and a revocation in progress goes on.
void PimProfileSheet::revokeDismissed() { setRevokeDevice(std::nullopt); }

void PimProfileSheet::askDeleteAvatar() { setConfirmAvatarDelete(true); }

void PimProfileSheet::deleteAvatar() { editor_->deleteAvatar(); }

void PimProfileSheet::requestBilling() {
    // Calling an empty std::function throws, so this and the following requests test their
    // callback first.
    if (callbacks_.billing) callbacks_.billing();
}

void PimProfileSheet::requestConnection() {
    if (callbacks_.connection) callbacks_.connection();
}

void PimProfileSheet::requestNotifications() {
    if (callbacks_.notifications) callbacks_.notifications();
}

void PimProfileSheet::requestLogin() {
    if (callbacks_.login) callbacks_.login();
}

void PimProfileSheet::requestDelete() {
    if (callbacks_.deleteAccount) callbacks_.deleteAccount();
}

void PimProfileSheet::signOut() {
    if (callbacks_.signOut) callbacks_.signOut();
}

void PimProfileSheet::openUrl(const QUrl& url) {
    // A URL that is not valid, or a sheet without an opener, is ignored without any message.
    if (url.isValid() && services_ && services_->urlOpener) services_->urlOpener->open(url);
}

void PimProfileSheet::preview(const QString& state) {
    if (state != QLatin1String("feed")) {
        // A callback that does nothing still counts as present, so the has flags are true and the
        // controls appear. Login stays empty except for "guest".
        const auto nothing = [] {};
        Callbacks callbacks{nothing, nothing, nothing, nothing, {}, nothing, nothing, nothing};
        if (state == QLatin1String("guest")) callbacks.login = nothing;
        setCallbacks(std::move(callbacks));
    }
    // These two states come on top of the home screen's callbacks set above; other names leave the
    // page and the confirmation as they are.
    if (state == QLatin1String("notifications")) showPage(QStringLiteral("notifications"));
    if (state == QLatin1String("sign-out")) setConfirmSignOut(true);
}

}  // namespace qm
