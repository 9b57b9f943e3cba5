// What the profile sheet's help, account and devices pages show beyond their
// fixed texts: the account's e-mail, the seats the account's devices take,
// the device rows with their extra-seat note, whether a seat can be freed
// now, the billing store's failure, and the help page's addresses.
// PimProfileHelpPage.qml, PimProfileAccountPage.qml and
// PimProfileDevicesPage.qml lay it out; each page makes its own:
//
//     PimProfileAccountPages {
//         id: pages
//         billing: sheet.billing
//         accountEmail: sheet.model.accountEmail
//         webHost: ProductSite.webHost
//     }
#pragma once

#include <cstdint>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/billing/pim_billing_account.hpp"

namespace qm {

class PimBillingStore;

namespace AccountPagesTexts {
inline constexpr const char* loginTitle = "Войти в аккаунт";
inline constexpr const char* loginDetail = "Сохранить профиль на всех устройствах";
inline constexpr const char* emailLabel = "ПОЧТА АККАУНТА";
inline constexpr const char* noEmail = "Не указана";
inline constexpr const char* accountNote =
    "Один аккаунт для всех устройств. Вход по коду доступен для почты этого аккаунта. Если Apple скрывает адрес, "
    "используй указанный здесь адрес или вход через Apple.";
inline constexpr const char* deleteAccount = "Удалить аккаунт";
inline constexpr const char* telegram = "Запасной контакт в Telegram";
inline constexpr const char* privacy = "Конфиденциальность";
inline constexpr const char* terms = "Условия использования";
inline constexpr const char* linkDevice = "Привязать устройство";
inline constexpr const char* linkDeviceDetail = "Войти в этот аккаунт на другом устройстве";
inline constexpr const char* seatsTaken = " мест занято";
inline constexpr const char* extraSeat = " · Нужно дополнительное место";
inline constexpr const char* revoke = "Отключить";
}  // namespace AccountPagesTexts

// Settings of the product behind the help page: the support team's address
// is at the product's host, its Telegram contact is fixed.
namespace SupportContacts {
inline constexpr const char* telegramLink = "https://t.me/quillmere_support";
}  // namespace SupportContacts

// Lives on the Qt thread, made by a page each time it is shown; holds no
// state of its own, only what it derives from the billing store, the
// e-mail and the host it is given.
class PimProfileAccountPages : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The app's billing store (a PimBillingStore).
    Q_PROPERTY(QObject* billing READ billing WRITE setBilling NOTIFY billingChanged)
    Q_PROPERTY(QString accountEmail READ accountEmail WRITE setAccountEmail NOTIFY accountEmailChanged)
    // The product's web host (ProductSite.webHost).
    Q_PROPERTY(QString webHost READ webHost WRITE setWebHost NOTIFY webHostChanged)

    // --- The account page ---
    // The e-mail, or "Не указана".
    Q_PROPERTY(QString emailText READ emailText NOTIFY accountEmailChanged)

    // --- The help page ---
    Q_PROPERTY(QString supportEmail READ supportEmail NOTIFY webHostChanged)
    Q_PROPERTY(QUrl mailLink READ mailLink NOTIFY webHostChanged)
    Q_PROPERTY(QUrl telegramLink READ telegramLink CONSTANT)
    Q_PROPERTY(QUrl privacyLink READ privacyLink NOTIFY webHostChanged)
    Q_PROPERTY(QUrl termsLink READ termsLink NOTIFY webHostChanged)

    // --- The devices page ---
    // An account is loaded: the seats line and the rows are shown.
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY billingStateChanged)
    // "<occupied> из <deviceLimit> мест занято".
    Q_PROPERTY(QString seatsText READ seatsText NOTIFY billingStateChanged)
    // One map per device not revoked, in the account's order: id, label,
    // detail (the platform, and the extra-seat note) and device (the
    // account's own entry, which the sheet asks to free).
    Q_PROPERTY(QVariantList devices READ devices NOTIFY billingStateChanged)
    // No account load, refresh or seat release runs: "Отключить" is on.
    Q_PROPERTY(bool canRevoke READ canRevoke NOTIFY billingStateChanged)
    Q_PROPERTY(QString billingError READ billingError NOTIFY billingStateChanged)
    Q_PROPERTY(bool hasBillingError READ hasBillingError NOTIFY billingStateChanged)

    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit PimProfileAccountPages(QObject* parent = nullptr);

    QObject* billing() const;
    void setBilling(QObject* billing);
    const QString& accountEmail() const noexcept { return accountEmail_; }
    void setAccountEmail(const QString& email);
    QString webHost() const { return QString::fromStdString(webHost_); }
    void setWebHost(const QString& host);

    QString emailText() const;
    QString supportEmail() const;
    QUrl mailLink() const;
    static QUrl telegramLink();
    QUrl privacyLink() const;
    QUrl termsLink() const;

    bool hasAccount() const;
    QString seatsText() const;
    QVariantList devices() const;
    bool canRevoke() const;
    QString billingError() const;
    bool hasBillingError() const;
    static QVariantMap texts();

    // Seats taken: devices neither revoked nor beyond the seat limit.
    static std::int64_t occupiedSeats(const PimBillingAccount& account);
    // "1 из 3 мест занято": both numbers plain decimal integers.
    static QString seatsTextOf(const PimBillingAccount& account);
    // The platform, with " · Нужно дополнительное место" for a device
    // beyond the seat limit.
    static QString deviceDetail(const PimBillingDevice& device);
    // "https://<host>/<page>"; empty when `host` is not a plain host.
    static QUrl sitePage(const std::string& host, const std::string& page);

Q_SIGNALS:
    void billingChanged();
    void accountEmailChanged();
    void webHostChanged();
    void billingStateChanged();

private:
    QPointer<PimBillingStore> billing_;
    QString accountEmail_;
    std::string webHost_;
};

}  // namespace qm
