// The profile sheet's main menu, its derived texts: the profile card, the
// plan card (badge, title, usage and its bar), the devices row's seat count,
// the version line and the browser extension's page. PimProfileMainMenu.qml
// lays it out over its sheet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimeZone>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/billing/pim_billing_account.hpp"
#include "platform/core/date.hpp"

namespace qm {

class PimProfileSheet;

// The plan card as shown for one account (none: not loaded yet) at one
// moment.
struct PimPlanCard {
    QString badge;
    QString title;
    // Empty while no account is loaded.
    QString usage;
    // The traffic bar: shown for an account without the daily free package.
    bool showsBar = false;
    double barValue = 0;
    double barTotal = 1;

    bool operator==(const PimPlanCard&) const = default;
};

namespace ProfileMenu {

// Devices neither revoked nor beyond the seat limit.
std::int64_t occupiedSeats(const PimBillingAccount& account);
// An internet date-time with fractional seconds, else without them; a bare
// date or anything looser is no date.
std::optional<Date> parseDate(std::string_view text);
// An account is loaded and its access ends after `now`.
bool isAccessActive(const std::optional<PimBillingAccount>& account, Date now);
// "5 марта 2026" in `zone`; "—" when `expiresAt` is no date.
QString accessDateText(std::string_view expiresAt, const QTimeZone& zone);
// Gigabytes with one decimal and a decimal comma: "12,3 ГБ".
QString gigabytes(std::int64_t bytes);
PimPlanCard planCard(const std::optional<PimBillingAccount>& account, Date now, const QTimeZone& zone);
// "2 из 5 подключены" while an account is loaded; empty otherwise.
QString devicesDetail(const std::optional<PimBillingAccount>& account);
// "Квиллмир · 1.4.0 (412)"; a missing value leaves its place empty.
QString versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
// The product site's page for the browser extension with this build ("0"
// when missing); none when the text forms no URL.
std::optional<QUrl> extensionPage(std::string_view webHost, const std::optional<std::string>& build);

}  // namespace ProfileMenu

// One per shown menu, on the Qt thread; it follows the sheet's models and
// recomputes its texts on every change of the profile or the account.
class PimProfileMenu : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/community/views/pim_profile_sheet.hpp")
    Q_PROPERTY(qm::PimProfileSheet* sheet READ sheet WRITE setSheet NOTIFY sheetChanged)
    // The product's web host (ProductSite.webHost).
    Q_PROPERTY(QString webHost READ webHost WRITE setWebHost NOTIFY sheetChanged)
    Q_PROPERTY(QString profileName READ profileName NOTIFY changed)
    Q_PROPERTY(QString profileLines READ profileLines NOTIFY changed)
    Q_PROPERTY(QString planBadge READ planBadge NOTIFY changed)
    Q_PROPERTY(QString planTitle READ planTitle NOTIFY changed)
    Q_PROPERTY(QString planUsage READ planUsage NOTIFY changed)
    Q_PROPERTY(bool planShowsBar READ planShowsBar NOTIFY changed)
    Q_PROPERTY(double planBarValue READ planBarValue NOTIFY changed)
    Q_PROPERTY(double planBarTotal READ planBarTotal NOTIFY changed)
    Q_PROPERTY(QString devicesDetail READ devicesDetail NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine NOTIFY sheetChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit PimProfileMenu(QObject* parent = nullptr);

    PimProfileSheet* sheet() const;
    void setSheet(PimProfileSheet* sheet);
    QString webHost() const { return QString::fromStdString(webHost_); }
    void setWebHost(const QString& host);
    // The time zone of the access date (the system's unless set).
    void setTimeZone(QTimeZone zone);

    QString profileName() const;
    QString profileLines() const;
    const PimPlanCard& plan() const noexcept { return plan_; }
    const QString& planBadge() const noexcept { return plan_.badge; }
    const QString& planTitle() const noexcept { return plan_.title; }
    const QString& planUsage() const noexcept { return plan_.usage; }
    bool planShowsBar() const noexcept { return plan_.showsBar; }
    double planBarValue() const noexcept { return plan_.barValue; }
    double planBarTotal() const noexcept { return plan_.barTotal; }
    const QString& devicesDetail() const noexcept { return devicesDetail_; }
    QString versionLine() const;
    static QVariantMap texts();

    // "Добавить в Chrome": the extension's page in the user's browser;
    // nothing when its address forms no URL.
    Q_INVOKABLE void openBrowserExtensionPage();
    // Computes the texts again (the models changed).
    Q_INVOKABLE void refresh();

signals:
    void sheetChanged();
    void changed();

private:
    void follow();

    QPointer<PimProfileSheet> sheet_;
    std::string webHost_;
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    PimPlanCard plan_;
    QString devicesDetail_;
};

}  // namespace qm
