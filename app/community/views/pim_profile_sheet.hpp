// The profile sheet's state and rules: which page it shows and its title,
// the work done when it opens, the diagnostics consent switch, the four
// confirmations (diagnostics, avatar removal, sign-out, device
// disconnection), the device-link sheet and the account actions it hands
// back to its presenter. PimProfileSheetView.qml lays it out; the pages bind
// to it through their `sheet` property.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/billing/pim_billing_account.hpp"
#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/runtime/clock.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class AppContext;
class ConnectionDiagnostics;
class PimBillingStore;
class PimCommunityModel;
class PimHomePresenter;
class PimProfileEditor;
class UrlOpener;

// One per presentation of the sheet, on the Qt thread; everything starts
// from its initial value when it is made. The sheet never closes itself:
// closing, signing out and opening other screens belong to its presenter,
// which it reaches only through the callbacks it was given. A missing
// callback hides the control that would call it (the `has…` flags).
//
// The presenters: the home screen gives all eight callbacks (sign-in only
// while the device holds a guest access) and its connection model's error as
// `actionError`; the feed gives none, and the sheet then opens on the editor.
class PimProfileSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_MOC_INCLUDE("app/home/pim_home_presenter.hpp")
    Q_MOC_INCLUDE("app/billing/pim_billing_store.hpp")
    Q_MOC_INCLUDE("app/community/views/pim_community_model.hpp")
    Q_MOC_INCLUDE("app/community/views/pim_profile_editor.hpp")
    // The app's objects: the services below are taken from it.
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // The home screen's presenter: its eight profile callbacks.
    Q_PROPERTY(qm::PimHomePresenter* home READ home WRITE setHome NOTIFY homeChanged)
    Q_PROPERTY(qm::PimCommunityModel* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(qm::PimBillingStore* billing READ billing WRITE setBilling NOTIFY billingChanged)
    Q_PROPERTY(qm::PimProfileEditor* editor READ editor CONSTANT)
    Q_PROPERTY(QString page READ page WRITE showPage NOTIFY pageChanged)
    // The page whose content is shown: `page`, or "profile" for an id the
    // sheet does not know.
    Q_PROPERTY(QString shownPage READ shownPage NOTIFY pageChanged)
    Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY pageChanged)
    // The presenter's error text, shown under every page.
    Q_PROPERTY(QString actionError READ actionError WRITE setActionError NOTIFY actionErrorChanged)
    Q_PROPERTY(bool diagnosticConsent READ diagnosticConsent NOTIFY diagnosticConsentChanged)
    Q_PROPERTY(bool confirmDiagnostics READ confirmDiagnostics WRITE setConfirmDiagnostics NOTIFY
                   confirmDiagnosticsChanged)
    Q_PROPERTY(bool confirmSignOut READ confirmSignOut WRITE setConfirmSignOut NOTIFY confirmSignOutChanged)
    Q_PROPERTY(bool confirmAvatarDelete READ confirmAvatarDelete WRITE setConfirmAvatarDelete NOTIFY
                   confirmAvatarDeleteChanged)
    Q_PROPERTY(bool linkingDevice READ linkingDevice WRITE setLinkingDevice NOTIFY linkingDeviceChanged)
    // The device whose disconnection awaits confirmation (its record as a
    // map), or null.
    Q_PROPERTY(QVariant revokeDevice READ revokeDeviceValue NOTIFY revokeDeviceChanged)
    Q_PROPERTY(bool hasBilling READ hasBilling NOTIFY callbacksChanged)
    Q_PROPERTY(bool hasConnection READ hasConnection NOTIFY callbacksChanged)
    Q_PROPERTY(bool hasNotifications READ hasNotifications NOTIFY callbacksChanged)
    Q_PROPERTY(bool hasLogin READ hasLogin NOTIFY callbacksChanged)
    Q_PROPERTY(bool hasDelete READ hasDelete NOTIFY callbacksChanged)
    Q_PROPERTY(bool hasSignOut READ hasSignOut NOTIFY callbacksChanged)
    // Every fixed text of the sheet, by name.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    struct Services {
        QtExecutor executor;
        // Where the device's access is kept: "active" names this device.
        SharedSecureStore store;
        // The connection model's own access, which decides "this device"
        // when the store cannot be read.
        std::function<std::optional<DeviceAccess>()> currentAccess;
        // The consent to share diagnostics; none: it can be neither read nor
        // written.
        std::shared_ptr<ConnectionDiagnostics> diagnostics;
        std::shared_ptr<UrlOpener> urlOpener;
        std::shared_ptr<const Clock> clock;
        // The program's version and build ("CFBundleShortVersionString",
        // "CFBundleVersion"); none when missing.
        std::optional<std::string> shortVersion;
        std::optional<std::string> buildVersion;
    };

    // The account actions the sheet hands back; an empty one is absent.
    struct Callbacks {
        std::function<void()> billing;
        std::function<void()> disconnect;  // no control of the sheet calls it
        std::function<void()> connection;
        std::function<void()> notifications;
        std::function<void()> login;
        std::function<void()> deleteAccount;
        std::function<void()> signOut;
        std::function<void()> diagnosticsChange;
    };

    struct Texts {
        static constexpr const char* diagnosticsText =
            "События подключения, смены сети, задержки и ошибки. При ошибках DNS — домен и наличие правила. Также "
            "показатели памяти, потоков, сокетов и восстановления VPN; счётчики соединений с сетью Telegram, без "
            "адресов и портов. Без содержимого трафика, полных URL, почты и ключей. Отдельный случайный ID; хранение "
            "до 30 дней. Можно выключить в любой момент.";
    };

    explicit PimProfileSheet(QObject* parent = nullptr);
    ~PimProfileSheet() override;

    AppContext* app() const;
    void setApp(AppContext* app);
    // The services without an app (tests); the consent is read here, once.
    void setServices(Services services);
    const std::optional<Services>& services() const noexcept { return services_; }
    PimHomePresenter* home() const;
    void setHome(PimHomePresenter* home);
    void setCallbacks(Callbacks callbacks);

    PimCommunityModel* model() const;
    void setModel(PimCommunityModel* model);
    PimBillingStore* billing() const;
    void setBilling(PimBillingStore* billing);
    PimProfileEditor* editor() const noexcept { return editor_; }

    const QString& page() const noexcept { return page_; }
    QString shownPage() const;
    QString pageTitle() const;
    const QString& actionError() const noexcept { return actionError_; }
    void setActionError(const QString& text);
    bool diagnosticConsent() const noexcept { return diagnosticConsent_; }
    bool confirmDiagnostics() const noexcept { return confirmDiagnostics_; }
    void setConfirmDiagnostics(bool value);
    bool confirmSignOut() const noexcept { return confirmSignOut_; }
    void setConfirmSignOut(bool value);
    bool confirmAvatarDelete() const noexcept { return confirmAvatarDelete_; }
    void setConfirmAvatarDelete(bool value);
    bool linkingDevice() const noexcept { return linkingDevice_; }
    void setLinkingDevice(bool value);
    const std::optional<PimBillingDevice>& revokeDevice() const noexcept { return revokeDevice_; }
    QVariant revokeDeviceValue() const;

    bool hasBilling() const { return static_cast<bool>(callbacks_.billing); }
    bool hasConnection() const { return static_cast<bool>(callbacks_.connection); }
    bool hasNotifications() const { return static_cast<bool>(callbacks_.notifications); }
    bool hasLogin() const { return static_cast<bool>(callbacks_.login); }
    bool hasDelete() const { return static_cast<bool>(callbacks_.deleteAccount); }
    bool hasSignOut() const { return static_cast<bool>(callbacks_.signOut); }
    static QVariantMap texts();

    // Sets `page`; nothing else changes (the error lines stay).
    Q_INVOKABLE void showPage(const QString& id);
    // The sheet was shown: without the tariff callback it shows the editor,
    // then the opening task starts, once. It ends with the sheet.
    Q_INVOKABLE void open();
    // The profile, then the account, never together.
    boost::asio::awaitable<void> loadOnOpen();
    // The profile card: the draft becomes the profile, then the editor shows.
    Q_INVOKABLE void openEditor();

    // The switch "Делиться диагностикой" was turned on or off by the user.
    Q_INVOKABLE void switchDiagnostics(bool on);
    // "Согласен, включить" of the diagnostics confirmation.
    Q_INVOKABLE void enableDiagnostics();

    // A device row's "Отключить": asks before disconnecting `device` (its
    // record as a map: id, label, platform, revoked, allowed).
    Q_INVOKABLE void askRevoke(const QVariant& device);
    // "Отключить" of the confirmation; the confirmation goes away at once.
    Q_INVOKABLE void revokeSelectedDevice();
    // The confirmation went away by any other means.
    Q_INVOKABLE void revokeDismissed();

    // The editor's "Удалить фото": asks first. "Удалить" of that
    // confirmation: the editor removes the avatar.
    Q_INVOKABLE void askDeleteAvatar();
    Q_INVOKABLE void deleteAvatar();

    // The callbacks' controls; each does nothing when its callback is absent.
    Q_INVOKABLE void requestBilling();
    Q_INVOKABLE void requestConnection();
    Q_INVOKABLE void requestNotifications();
    Q_INVOKABLE void requestLogin();
    Q_INVOKABLE void requestDelete();
    // "Выйти" of the sign-out confirmation.
    Q_INVOKABLE void signOut();

    // Opens a web page or mail link in the user's default application.
    Q_INVOKABLE void openUrl(const QUrl& url);

    // The screenshot tool's pictures, without a presenter or loads: the
    // home screen's sheet ("home", "guest": with sign-in), the feed's
    // ("feed"), the notifications page ("notifications") or the sign-out
    // confirmation ("sign-out"); every action does nothing.
    Q_INVOKABLE void preview(const QString& state);

signals:
    void appChanged();
    void homeChanged();
    void modelChanged();
    void billingChanged();
    void pageChanged();
    void actionErrorChanged();
    void diagnosticConsentChanged();
    void confirmDiagnosticsChanged();
    void confirmSignOutChanged();
    void confirmAvatarDeleteChanged();
    void linkingDeviceChanged();
    void revokeDeviceChanged();
    void callbacksChanged();

private:
    // Whether the stored access names `device` (the connection model's own
    // access when the store cannot be read).
    bool isThisDevice(const PimBillingDevice& device) const;
    void setDiagnosticConsent(bool value);
    void setRevokeDevice(std::optional<PimBillingDevice> device);
    void callHome();
    bool writeConsent(bool enabled);

    QPointer<AppContext> app_;
    std::optional<Services> services_;
    QPointer<PimHomePresenter> home_;
    Callbacks callbacks_;
    QPointer<PimCommunityModel> model_;
    QPointer<PimBillingStore> billing_;
    PimProfileEditor* editor_;
    ModelTask opening_;

    QString page_ = QStringLiteral("profile");
    QString actionError_;
    bool diagnosticConsent_ = false;
    bool confirmDiagnostics_ = false;
    bool confirmSignOut_ = false;
    bool confirmAvatarDelete_ = false;
    bool linkingDevice_ = false;
    std::optional<PimBillingDevice> revokeDevice_;
};

}  // namespace qm
