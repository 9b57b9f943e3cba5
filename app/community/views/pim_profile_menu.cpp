/*
 * Turns what the profile sheet holds (profile, billing account, services) into the texts of its
 * main menu. The functions in ProfileMenu compute from their arguments alone; PimProfileMenu
 * supplies these and listens for changes. A change of the sheet's models goes through follow,
 * which connects to the new models, and ends in refresh, which takes one account and one moment,
 * caches the plan card and the devices text, then emits changed. The name, profile lines and
 * version are not cached: their getters read the sheet at each call, so the signals tell bindings
 * to ask again. The plan card stays blank until the first refresh.
 */
#include "app/community/views/pim_profile_menu.hpp"

#include <algorithm>
#include <utility>

#include <QDateTime>
#include <QLocale>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_profile_sheet.hpp"
#include "app/home/traffic_size.hpp"

namespace qm {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QLocale russian() { return QLocale(QLocale::Russian, QLocale::Russia); }

// Both parts are needed: an account may carry no daily package, or one that is not eligible now. A
// true result also makes it valid to dereference dailyFree, which planCard relies on.
bool freeToday(const PimBillingAccount& account) { return account.dailyFree && account.dailyFree->eligible; }

}  // namespace

namespace ProfileMenu {

std::int64_t occupiedSeats(const PimBillingAccount& account) {
    return std::count_if(account.devices.begin(), account.devices.end(),
                         [](const PimBillingDevice& device) { return !device.revoked && device.allowed; });
}

// The two modes exclude each other, so a text such as 2026-03-05T10:00:00.250Z is taken by the
// first attempt and 2026-03-05T10:00:00Z by the second.
std::optional<Date> parseDate(std::string_view text) {
    if (auto date = iso8601::parse(text, iso8601::Fraction::required)) return date;
    return iso8601::parse(text, iso8601::Fraction::forbidden);
}

bool isAccessActive(const std::optional<PimBillingAccount>& account, Date now) {
    if (!account) return false;
    const std::optional<Date> end = parseDate(account->expiresAt);
    // The comparison is strict: access that ends exactly at now is over. A date that cannot be
    // parsed counts as no access.
    return end && *end > now;
}

QString accessDateText(std::string_view expiresAt, const QTimeZone& zone) {
    const std::optional<Date> date = parseDate(expiresAt);
    if (!date) return text("—");
    // The date holds seconds as a double; multiplying before the cast keeps the milliseconds, and
    // the cast drops what is finer.
    const auto milliseconds = static_cast<qint64>(date->unixSeconds() * 1000.0);
    // The zone decides which calendar day is shown: 2026-03-04T22:30:00Z is 4 March in UTC but 5
    // March at UTC+3.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(milliseconds, zone);
    return russian().toString(at.date(), QStringLiteral("d MMMM yyyy"));
}

QString gigabytes(std::int64_t bytes) {
    QLocale locale = russian();
    // Without this option the locale would split large figures into groups of three digits;
    // 1234500000000 bytes give "1234,5 ГБ".
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<double>(bytes) / 1e9, 'f', 1) + text(" ГБ");
}

// Builds the card in steps from the least data to the most: the badge needs no account, the title
// then covers loading, and the free package or the paid traffic follows. The early returns leave
// showsBar at false, so the bar belongs to the last case.
PimPlanCard planCard(const std::optional<PimBillingAccount>& account, Date now, const QTimeZone& zone) {
    PimPlanCard card;
    // Running access is tested first here, while the title below tests the free package first. An
    // account with both therefore has the active badge over the free package's title and figures.
    if (isAccessActive(account, now)) {
        card.badge = text("Активен");
    } else if (account && freeToday(*account)) {
        card.badge = text("Бесплатный");
    } else {
        card.badge = text("Истёк");
    }
    if (!account) {
        card.title = text("Загружаем…");
        return card;
    }
    if (freeToday(*account)) {
        card.title = text("Бесплатный VPN");
        card.usage = text("Сегодня осталось ") + QString::number(startedMinutes(account->dailyFree->secondsRemaining)) +
                     text(" мин · ") + QString::number(wholeMegabytes(account->dailyFree->bytesRemaining)) + text(" МБ");
        return card;
    }
    card.title = text("До ") + accessDateText(account->expiresAt, zone);
    // The service's counters saturate: never a negative or wrapped figure.
    const PimBillingTraffic& traffic = account->traffic;
    // A negative limit counts as zero, in the text and as the upper bound of the bar.
    const std::int64_t limit = std::max<std::int64_t>(traffic.limitBytes, 0);
    card.usage = text("Осталось ") + gigabytes(trafficLeft(traffic.limitBytes, traffic.usedBytes, traffic.reservedBytes)) +
                 text(" из ") + gigabytes(limit);
    // Reserved bytes count as taken. With a limit of 100 GB, 30 GB used and 5 GB reserved, the bar
    // stands at 35 of 100; with 120 GB used it stops at 100.
    const std::int64_t taken = std::max<std::int64_t>(saturatingAdd(traffic.usedBytes, traffic.reservedBytes), 0);
    card.showsBar = true;
    // The total is at least 1, so a zero limit gives an empty bar of 0 out of 1 and a ratio of the
    // two never divides by zero.
    card.barTotal = static_cast<double>(std::max<std::int64_t>(traffic.limitBytes, 1));
    card.barValue = static_cast<double>(std::min(taken, limit));
    return card;
}

QString devicesDetail(const std::optional<PimBillingAccount>& account) {
    if (!account) return {};
    return QString::number(occupiedSeats(*account)) + text(" из ") + QString::number(account->deviceLimit) +
           text(" подключены");
}

QString versionLine(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    return text("Квиллмир · ") + QString::fromStdString(shortVersion.value_or("")) + text(" (") +
           QString::fromStdString(build.value_or("")) + text(")");
}

std::optional<QUrl> extensionPage(std::string_view webHost, const std::optional<std::string>& build) {
    // The build goes in as it is: a value that is no valid query text makes
    // no URL, and nothing opens.
    const std::string address =
        "https://" + std::string(webHost) + "/chrome.html?platform=mac&app=" + build.value_or("0");
    // Strict mode refuses characters that a URL may not hold instead of repairing them. The host
    // is checked separately, because an empty webHost still leaves text that can parse as a URL.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    return url;
}

}  // namespace ProfileMenu

PimProfileMenu::PimProfileMenu(QObject* parent) : QObject(parent) {}

PimProfileSheet* PimProfileMenu::sheet() const { return sheet_; }

void PimProfileMenu::setSheet(PimProfileSheet* sheet) {
    if (sheet_ == sheet) return;
    // Cuts every connection from the old sheet to this menu, so a sheet no longer shown cannot
    // trigger refreshes.
    if (sheet_) disconnect(sheet_, nullptr, this, nullptr);
    sheet_ = sheet;
    if (sheet) {
        connect(sheet, &PimProfileSheet::modelChanged, this, &PimProfileMenu::follow);
        connect(sheet, &PimProfileSheet::billingChanged, this, &PimProfileMenu::follow);
        // The version line and the clock come with the app.
        connect(sheet, &PimProfileSheet::appChanged, this, &PimProfileMenu::sheetChanged);
        // Emitting sheetChanged covers the version line, which is read on demand; the plan card is
        // cached and needs its own refresh, since the new services may bring another clock.
        connect(sheet, &PimProfileSheet::appChanged, this, &PimProfileMenu::refresh);
    }
    // The cached texts are brought up to date before sheetChanged, so a listener of that signal
    // already sees the new sheet's plan.
    follow();
    emit sheetChanged();
}

// Listens to the sheet's current models.
void PimProfileMenu::follow() {
    if (sheet_) {
        if (PimCommunityModel* model = sheet_->model()) {
            // This method runs again whenever either model is replaced, also for the one that
            // stayed. A unique connection keeps that from adding a second refresh per signal.
            connect(model, &PimCommunityModel::profileChanged, this, &PimProfileMenu::refresh, Qt::UniqueConnection);
            connect(model, &PimCommunityModel::accountEmailChanged, this, &PimProfileMenu::refresh,
                    Qt::UniqueConnection);
        }
        if (PimBillingStore* billing = sheet_->billing()) {
            connect(billing, &PimBillingStore::accountChanged, this, &PimProfileMenu::refresh, Qt::UniqueConnection);
        }
    }
    refresh();
}

void PimProfileMenu::setWebHost(const QString& host) {
    if (webHost() == host) return;
    webHost_ = host.toStdString();
    // The webHost property is announced by sheetChanged. No cached text depends on the host, so
    // refresh is not needed.
    emit sheetChanged();
}

void PimProfileMenu::setTimeZone(QTimeZone zone) {
    zone_ = std::move(zone);
    refresh();
}

QString PimProfileMenu::profileName() const {
    const PimCommunityModel* model = sheet_ ? sheet_->model() : nullptr;
    if (!model || model->profile().displayName.empty()) return text("Лапколюб");
    return QString::fromStdString(model->profile().displayName);
}

QString PimProfileMenu::profileLines() const {
    const PimCommunityModel* model = sheet_ ? sheet_->model() : nullptr;
    const std::string username = model ? model->profile().username : std::string();
    // The first line is the username with its "@", or the invitation to add one; the address
    // follows on a second line once it is known.
    QStringList lines{username.empty() ? text("Добавить юзернейм") : QStringLiteral("@") + QString::fromStdString(username)};
    if (model && !model->accountEmail().isEmpty()) lines.append(model->accountEmail());
    return lines.join(QLatin1Char('\n'));
}

QString PimProfileMenu::versionLine() const {
    if (!sheet_ || !sheet_->services()) return ProfileMenu::versionLine(std::nullopt, std::nullopt);
    return ProfileMenu::versionLine(sheet_->services()->shortVersion, sheet_->services()->buildVersion);
}

QVariantMap PimProfileMenu::texts() {
    const std::pair<const char*, const char*> all[] = {
        {"profileCard", "Редактировать профиль"},
        {"planHead", "ТВОЙ ДОСТУП"},
        {"planFoot", "Тариф и подписки"},
        {"retryLoad", "Повторить загрузку доступа"},
        {"bonuses", "Бонусы и друзья"},
        {"bonusesDetail", "Приглашения и бонусный баланс"},
        {"devices", "Устройства"},
        {"connection", "Подключение"},
        {"connectionDetail", "Режим, сервер и расход трафика"},
        {"extension", "Добавить в Chrome"},
        {"extensionDetail", "Лапка рядом с адресной строкой"},
        {"notifications", "Уведомления"},
        {"notificationsDetail", "Напомним до окончания"},
        {"help", "Помощь и документы"},
        {"diagnostics", "Делиться диагностикой"},
        {"diagnosticsText", PimProfileSheet::Texts::diagnosticsText},
        {"account", "Настройки аккаунта"},
        {"accountDetail", "Почта и удаление аккаунта"},
        {"signOut", "Выйти из аккаунта"},
        {"signOutNote", "Аккаунт, подписка и котики сохранятся"},
    };
    QVariantMap map;
    // The names are plain ASCII keys for QML, while the values hold Cyrillic and must be decoded
    // as UTF-8.
    for (const auto& [name, value] : all) map.insert(QString::fromLatin1(name), text(value));
    return map;
}

void PimProfileMenu::openBrowserExtensionPage() {
    if (!sheet_) return;
    const std::optional<std::string> build = sheet_->services() ? sheet_->services()->buildVersion : std::nullopt;
    if (const auto page = ProfileMenu::extensionPage(webHost_, build)) sheet_->openUrl(*page);
}

void PimProfileMenu::refresh() {
    const PimBillingStore* billing = sheet_ ? sheet_->billing() : nullptr;
    // An empty account for the reference below to name when there is no billing store, so planCard
    // and devicesDetail take their loading branch.
    static const std::optional<PimBillingAccount> none;
    const std::optional<PimBillingAccount>& account = billing ? billing->account() : none;
    Date now = Date::fromUnix(static_cast<double>(QDateTime::currentSecsSinceEpoch()));
    // The clock of the services wins over the system time, so the badge follows the same time
    // source as the app.
    if (sheet_ && sheet_->services() && sheet_->services()->clock) now = sheet_->services()->clock->now();
    plan_ = ProfileMenu::planCard(account, now, zone_);
    devicesDetail_ = ProfileMenu::devicesDetail(account);
    // Emitted without comparing old and new values: the profile getters share this signal, and
    // their texts may have changed while the plan did not.
    emit changed();
}

}  // namespace qm
