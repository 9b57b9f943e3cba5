// The referral-bonus page's state and rules: the balance and its terms, the
// invitation's QR picture and link, the reload and the bonus section of the
// web account page. PimBonusView.qml lays it out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/billing/views/pim_bonus_account.hpp"
#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class AppContext;

// Kopecks as roubles with two decimals: 1250 -> "12.50".
QString bonusRoubles(std::int64_t kopecks);
// The picture of an invitation's QR code: the text after its last comma
// (all of it without one), as strict Base64 (no whitespace), as an image;
// a null image when either step fails.
QImage bonusQRImage(const std::string& qrSrc);
// The bonus section of the web account page: `link` only when it is an
// https link on the host of `webHost` (its port and path not looked at),
// its query items kept but for "section" and "cash", which are set to
// "bonuses" and `cash` ("1" or "0"); none otherwise.
std::optional<QUrl> bonusCabinetLink(const std::string& link, const std::string& webHost, bool cash);

// One per page, made when the page is shown; on the Qt thread. appear()
// loads the account; the buttons start their own tasks. Loads may overlap:
// the last to end decides; a failed one keeps the account shown.
class PimBonusPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // The product's web host (ProductSite.webHost): the only host the
    // cabinet opens on.
    Q_PROPERTY(QString webHost READ webHost WRITE setWebHost NOTIFY appChanged)
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
    Q_PROPERTY(QString balanceText READ balanceText NOTIFY changed)
    Q_PROPERTY(QString pendingText READ pendingText NOTIFY changed)
    Q_PROPERTY(QString termsText READ termsText NOTIFY changed)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY changed)
    Q_PROPERTY(bool hasQR READ hasQR NOTIFY changed)
    // The invitation link; empty when it is no URL (no share button then).
    Q_PROPERTY(QString invitationLink READ invitationLink NOTIFY changed)
    Q_PROPERTY(bool sharingEnabled READ sharingEnabled NOTIFY changed)
    Q_PROPERTY(QString invitedText READ invitedText NOTIFY changed)
    Q_PROPERTY(bool suspended READ suspended NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool working READ working NOTIFY changed)
    // The share button's note once the link was copied.
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    struct Services {
        QtExecutor executor;
        AccessAPI::Requests requests;
        SharedSecureStore store;
        // The billing store's storefront country, if any.
        std::function<std::optional<std::string>()> storefrontCountry;
        // Opens a link in the desktop's browser.
        std::function<void(const QUrl&)> openURL;
        // Puts text on the clipboard.
        std::function<void(const QString&)> copy;
    };

    static constexpr std::string_view signInFirstText = "Сначала войди в аккаунт";
    static constexpr std::string_view cabinetRefusedText = "Не удалось открыть личный кабинет";

    explicit PimBonusPresenter(QObject* parent = nullptr);
    ~PimBonusPresenter() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    void setServices(Services services);
    QString webHost() const { return QString::fromStdString(webHost_); }
    void setWebHost(const QString& host);

    const std::optional<PimBonusAccount>& account() const noexcept { return account_; }
    bool hasAccount() const noexcept { return account_.has_value(); }
    QString balanceText() const;
    QString pendingText() const;
    QString termsText() const;
    const QImage& qrImage() const noexcept { return qrImage_; }
    bool hasQR() const noexcept { return !qrImage_.isNull(); }
    QString invitationLink() const;
    bool sharingEnabled() const { return account_ && account_->settings.enabled; }
    QString invitedText() const;
    bool suspended() const { return account_ && !account_->settings.enabled; }
    QString error() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    bool working() const noexcept { return working_; }
    bool copied() const noexcept { return copied_; }
    static QVariantMap texts();

    // The page was shown / went away: the first load starts / is dropped.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();
    // "Обновить баланс", "Повторить".
    Q_INVOKABLE void reload();
    // "Бонусный кабинет": does nothing while a link is being fetched.
    Q_INVOKABLE void openCabinet();
    // "Поделиться приглашением": the invitation link to the clipboard.
    Q_INVOKABLE void share();
    // The screenshot tool's pictures, without a service: "loading", a
    // sample "account", the programme "suspended", or an account with a
    // failed reload ("error").
    Q_INVOKABLE void preview(const QString& state);

    boost::asio::awaitable<void> load();
    boost::asio::awaitable<void> fetchCabinet();

signals:
    void appChanged();
    void changed();

private:
    std::string accessToken() const;
    void setAccount(std::optional<PimBonusAccount> account);

    QPointer<AppContext> app_;
    std::optional<Services> services_;
    std::optional<QtExecutor> bound_;
    std::string webHost_;
    ModelTask appearance_;

    std::optional<PimBonusAccount> account_;
    QImage qrImage_;
    std::optional<QString> error_;
    bool working_ = false;
    bool copied_ = false;
};

}  // namespace qm
