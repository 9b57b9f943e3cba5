/*
 * Supplies the account, help and devices pages with texts, links and rows. Nothing about billing
 * is copied: the getters read the attached store when asked, and its separate signals are merged
 * into one that tells views to read again. Links are built from the web host, which must first
 * pass as a bare host name.
 */
#include "app/community/views/pim_profile_account_pages.hpp"

#include <QVariantMap>

#include "app/billing/pim_billing_store.hpp"
#include "platform/core/url.hpp"

namespace qm {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// A device entry as the account's JSON has it.
QVariantMap deviceMap(const PimBillingDevice& device) {
    return {{QStringLiteral("id"), QString::fromStdString(device.id)},
            {QStringLiteral("label"), QString::fromStdString(device.label)},
            {QStringLiteral("platform"), QString::fromStdString(device.platform)},
            {QStringLiteral("revoked"), device.revoked},
            {QStringLiteral("allowed"), device.allowed}};
}

}  // namespace

PimProfileAccountPages::PimProfileAccountPages(QObject* parent) : QObject(parent) {}

QObject* PimProfileAccountPages::billing() const { return billing_.data(); }

void PimProfileAccountPages::setBilling(QObject* billing) {
    // Null or an object of another type casts to null, which detaches the current store.
    auto* store = qobject_cast<PimBillingStore*>(billing);
    if (billing_ == store) return;
    // Without this the former store would go on triggering updates for pages that no longer read
    // it.
    if (billing_) disconnect(billing_, nullptr, this, nullptr);
    billing_ = store;
    if (store) {
        // Account, busy flag and error all feed the same pages, so a change in one of them
        // re-reads the whole billing state.
        connect(store, &PimBillingStore::accountChanged, this, &PimProfileAccountPages::billingStateChanged);
        connect(store, &PimBillingStore::busyChanged, this, &PimProfileAccountPages::billingStateChanged);
        connect(store, &PimBillingStore::errorChanged, this, &PimProfileAccountPages::billingStateChanged);
    }
    Q_EMIT billingChanged();
    // A different store, or none, changes the seats, devices and error at once, without waiting
    // for the store to signal.
    Q_EMIT billingStateChanged();
}

void PimProfileAccountPages::setAccountEmail(const QString& email) {
    if (accountEmail_ == email) return;
    accountEmail_ = email;
    Q_EMIT accountEmailChanged();
}

void PimProfileAccountPages::setWebHost(const QString& host) {
    if (webHost() == host) return;
    // Kept as a standard string because sitePage builds its address from one.
    webHost_ = host.toStdString();
    Q_EMIT webHostChanged();
}

// --- The account page ---

QString PimProfileAccountPages::emailText() const {
    return accountEmail_.isEmpty() ? text(AccountPagesTexts::noEmail) : accountEmail_;
}

// --- The help page ---

QString PimProfileAccountPages::supportEmail() const { return QStringLiteral("support@") + webHost(); }

QUrl PimProfileAccountPages::mailLink() const {
    // Only a plain host makes an address; the subject is already encoded.
    if (sitePage(webHost_, "").isEmpty()) return {};
    // Strict mode yields an invalid link for a malformed address instead of trying to repair it.
    return QUrl(QStringLiteral("mailto:") + supportEmail() + QStringLiteral("?subject=Quillmere%20support"),
                QUrl::StrictMode);
}

QUrl PimProfileAccountPages::telegramLink() { return QUrl(text(SupportContacts::telegramLink), QUrl::StrictMode); }

QUrl PimProfileAccountPages::privacyLink() const { return sitePage(webHost_, "privacy.html"); }

QUrl PimProfileAccountPages::termsLink() const { return sitePage(webHost_, "terms.html"); }

QUrl PimProfileAccountPages::sitePage(const std::string& host, const std::string& page) {
    // The host is parsed as part of a full address, and whatever goes beyond a host is then
    // refused: "host/x" has a path, "host?x" a query, "user@host" user info and "host#x" a
    // fragment. In each case the link is empty. A port is not among the things checked.
    const auto site = Url::parse("https://" + host);
    if (!site || site->host().empty() || !site->encodedPath().empty() || site->encodedQuery() || site->hasUserInfo() ||
        site->text().find('#') != std::string::npos) {
        return {};
    }
    // An empty page name asks for the site itself; mailLink uses this just to test the host.
    if (page.empty()) return QUrl(QString::fromStdString(site->text()));
    return QUrl(QString::fromStdString(site->appendingPathSegments({page}).text()));
}

// --- The devices page ---

bool PimProfileAccountPages::hasAccount() const { return billing_ && billing_->account().has_value(); }

QString PimProfileAccountPages::seatsText() const {
    // The account is dereferenced only after hasAccount() has found both a store and an account.
    return hasAccount() ? seatsTextOf(*billing_->account()) : QString();
}

QVariantList PimProfileAccountPages::devices() const {
    QVariantList rows;
    if (!hasAccount()) return rows;
    for (const PimBillingDevice& device : billing_->account()->devices) {
        // A freed seat is not listed.
        if (device.revoked) continue;
        // The nested map carries the device's full set of fields, while the outer ones are what a
        // row displays and is identified by.
        rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(device.id)},
                                {QStringLiteral("label"), QString::fromStdString(device.label)},
                                {QStringLiteral("detail"), deviceDetail(device)},
                                {QStringLiteral("device"), deviceMap(device)}});
    }
    return rows;
}

// False without a store, and while the store is busy, so a second request is not offered during a
// running one.
bool PimProfileAccountPages::canRevoke() const { return billing_ && !billing_->busy(); }

QString PimProfileAccountPages::billingError() const { return billing_ ? billing_->errorText() : QString(); }

bool PimProfileAccountPages::hasBillingError() const { return billing_ && billing_->error().has_value(); }

std::int64_t PimProfileAccountPages::occupiedSeats(const PimBillingAccount& account) {
    std::int64_t seats = 0;
    // The condition adds 0 or 1. With one allowed device, one revoked and one not allowed, the
    // result is 1.
    for (const PimBillingDevice& device : account.devices) seats += !device.revoked && device.allowed;
    return seats;
}

QString PimProfileAccountPages::seatsTextOf(const PimBillingAccount& account) {
    // One occupied seat with a limit of 3 starts the text with "1 из 3". The ending is joined
    // without a separator, so it has to bring its own space.
    return QString::number(occupiedSeats(account)) + QStringLiteral(" из ") + QString::number(account.deviceLimit) +
           text(AccountPagesTexts::seatsTaken);
}

QString PimProfileAccountPages::deviceDetail(const PimBillingDevice& device) {
    QString detail = QString::fromStdString(device.platform);
    // A device that is not revoked but not allowed stays in the list with this mark, though
    // occupiedSeats leaves it out. The list can therefore be longer than the seat count.
    if (!device.allowed) detail += text(AccountPagesTexts::extraSeat);
    return detail;
}

QVariantMap PimProfileAccountPages::texts() {
    using namespace AccountPagesTexts;
    // Only the fixed texts are here; the ones for a missing email, an extra seat and the taken
    // seats are worked into computed strings above. A new fixed text needs an entry in this map to
    // reach its readers.
    return {{QStringLiteral("loginTitle"), text(loginTitle)},
            {QStringLiteral("loginDetail"), text(loginDetail)},
            {QStringLiteral("emailLabel"), text(emailLabel)},
            {QStringLiteral("accountNote"), text(accountNote)},
            {QStringLiteral("deleteAccount"), text(deleteAccount)},
            {QStringLiteral("telegram"), text(telegram)},
            {QStringLiteral("privacy"), text(privacy)},
            {QStringLiteral("terms"), text(terms)},
            {QStringLiteral("linkDevice"), text(linkDevice)},
            {QStringLiteral("linkDeviceDetail"), text(linkDeviceDetail)},
            {QStringLiteral("revoke"), text(revoke)}};
}

}  // namespace qm
