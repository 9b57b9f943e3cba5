/*
 * Loads the signed-in account's bonuses and the web cabinet link through AccessAPI and turns them
 * into the texts, picture and flags the page binds to. setApp() or setServices() has to come
 * first, since appear(), reload() and openCabinet() return at once while bound_ is empty. load()
 * writes account_ and error_, fetchCabinet() writes working_ and error_, and both announce their
 * results through the one changed() signal. Cancellation is not shown as an error: it passes
 * through the coroutines and is dropped by their completion handler.
 */
#include "app/billing/views/pim_bonus_presenter.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>
#include <QUrlQuery>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/billing/pim_billing_store.hpp"
#include "app/billing/views/pim_picture.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/url_opener.hpp"
#include "app/shell/product_site.hpp"
#include "platform/core/osta_error.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/device_access.hpp"

// GCC 12 takes some of Asio's coroutine frames for ordinary allocations and
// warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;

namespace {

QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Completion handler of the spawned tasks. A cancelled task is a normal end; other failures of the
// requests were already turned into error_ by load() and fetchCabinet().
void rethrowUnlessCancelled(const std::exception_ptr& failure) {
    if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
}

}  // namespace

QString bonusRoubles(std::int64_t kopecks) {
    // Dividing as a double keeps the kopecks: 29905 gives "299.05", where an integer division
    // would lose the last 5.
    return QString::asprintf("%.2f", static_cast<double>(kopecks) / 100.0);
}

QImage bonusQRImage(const std::string& qrSrc) {
    // "data:image/png;base64,AAAA" splits into two pieces and a bare "AAAA" into one, so the last
    // piece is the payload in both cases. An empty string gives no piece at all, and last() must
    // not be called on an empty list.
    const QStringList pieces = QString::fromStdString(qrSrc).split(u',', Qt::SkipEmptyParts);
    const QByteArray text = pieces.isEmpty() ? QByteArray() : pieces.last().toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without an error, so the empty result needs its own test. Bytes that are
    // no known picture format still give a null image from fromData().
    if (!decoded || decoded.decoded.isEmpty()) return {};
    return QImage::fromData(decoded.decoded);
}

std::optional<QUrl> bonusCabinetLink(const std::string& link, const std::string& webHost, bool cash) {
    QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    const QUrl site(QStringLiteral("https://") + QString::fromStdString(webHost), QUrl::StrictMode);
    // The hosts must be equal as a whole, so a subdomain of webHost is refused as well. An empty
    // webHost leaves `site` without a host, and then no link passes.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty() || !site.isValid() ||
        site.host().isEmpty() || url.host() != site.host()) {
        return std::nullopt;
    }
    QUrlQuery query(url);
    // addQueryItem() appends, so earlier values have to go first or the link would carry two of
    // them. With `cash` set, "?section=x&t=1" becomes "?t=1&section=bonuses&cash=1".
    query.removeAllQueryItems(QStringLiteral("section"));
    query.removeAllQueryItems(QStringLiteral("cash"));
    query.addQueryItem(QStringLiteral("section"), QStringLiteral("bonuses"));
    query.addQueryItem(QStringLiteral("cash"), cash ? QStringLiteral("1") : QStringLiteral("0"));
    url.setQuery(query);
    return url;
}

PimBonusPresenter::PimBonusPresenter(QObject* parent) : QObject(parent), webHost_(ProductSite::webHost()) {}

// Only the load started by appear() is held in appearance_; tasks from reload() and openCabinet()
// are not tracked there.
PimBonusPresenter::~PimBonusPresenter() { appearance_.cancel(); }

// A null `app` clears app_ but leaves the services set earlier in place.
void PimBonusPresenter::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    if (app) {
        CoreServices& core = app->services();
        // Held weakly, because fetchCabinet() asks for the country after a network wait; once the
        // context is gone the answer is simply no country.
        QPointer<AppContext> context = app;
        setServices(Services{
            app->executor(), app->backends().requests.value_or(core.requests()), core.sharedStore(),
            [context]() -> std::optional<std::string> {
                if (!context || !context->billing()) return std::nullopt;
                return context->billing()->storefrontCountry();
            },
            [opener = app->urlOpener()](const QUrl& url) { opener->open(url); },
            [](const QString& text) {
                if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
            }});
    }
    emit appChanged();
}

void PimBonusPresenter::setServices(Services services) {
    // Has to come before the move below, which takes the executor out of `services`.
    bound_ = services.executor.boundTo(this);
    services_ = std::move(services);
}

void PimBonusPresenter::setWebHost(const QString& host) {
    if (webHost() == host) return;
    webHost_ = host.toStdString();
    emit appChanged();
}

QVariantMap PimBonusPresenter::texts() {
    return {
        {QStringLiteral("loading"), QStringLiteral("Загружаем бонусы…")},
        {QStringLiteral("rule"), QStringLiteral("1 бонус = 1 ₽ на услуги Квиллмира. Без вывода и переводов.")},
        {QStringLiteral("invite"), QStringLiteral("Пригласи друга")},
        {QStringLiteral("share"), QStringLiteral("Поделиться приглашением")},
        {QStringLiteral("copied"), QStringLiteral("Ссылка скопирована")},
        {QStringLiteral("reload"), QStringLiteral("Обновить баланс")},
        {QStringLiteral("cabinet"), QStringLiteral("Бонусный кабинет")},
        {QStringLiteral("history"), QStringLiteral("История начислений и оплата бонусами — в личном кабинете.")},
        {QStringLiteral("suspended"), QStringLiteral("Программа временно приостановлена. Баланс сохранён.")},
        {QStringLiteral("retry"), QStringLiteral("Повторить")},
    };
}

QString PimBonusPresenter::balanceText() const {
    return account_ ? bonusRoubles(account_->availableKopecks) + QStringLiteral(" бонусов") : QString();
}

QString PimBonusPresenter::pendingText() const {
    return account_ ? QStringLiteral("Ожидают подтверждения: ") + bonusRoubles(account_->pendingKopecks) : QString();
}

QString PimBonusPresenter::termsText() const {
    if (!account_) return {};
    const auto& s = account_->settings;
    // arg() fills the lowest marker left, so the calls follow the sentence and not the order of
    // the fields: the minimum payment comes before the bonus. The sample of preview() reads 7
    // days, 299 ₽, 100 bonuses.
    return QStringLiteral("Друг получит %1 дней VPN. После его первой оплаты от %2 ₽ тебе начислим %3 бонусов.")
        .arg(s.giftDays)
        .arg(s.firstPaymentMinimumRubles)
        .arg(s.firstPaymentBonus);
}

// QUrl serves only to check the link; the text is returned as the service sent it, not as QUrl
// would write it.
QString PimBonusPresenter::invitationLink() const {
    if (!account_) return {};
    const QUrl url(QString::fromStdString(account_->url), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty()) return {};
    return QString::fromStdString(account_->url);
}

QString PimBonusPresenter::invitedText() const {
    return account_ ? QStringLiteral("Приглашено друзей: ") + QString::number(account_->invited) : QString();
}

void PimBonusPresenter::appear() {
    if (!bound_) return;
    // Showing the page twice leaves one tracked load, the newer one.
    appearance_.cancel();
    appearance_ = ModelTask::spawn(*bound_, load(), rethrowUnlessCancelled);
}

void PimBonusPresenter::disappear() {
    appearance_.cancel();
    appearance_ = {};
}

// Runs apart from appearance_, so disappear() does not end it and it can overlap the load of
// appear().
void PimBonusPresenter::reload() {
    if (!bound_) return;
    asio::co_spawn(*bound_, load(), rethrowUnlessCancelled);
}

void PimBonusPresenter::openCabinet() {
    if (!bound_ || working_) return;
    asio::co_spawn(*bound_, fetchCabinet(), rethrowUnlessCancelled);
}

void PimBonusPresenter::share() {
    const QString link = invitationLink();
    if (link.isEmpty() || !sharingEnabled() || !services_) return;
    services_->copy(link);
    // Nothing here clears the flag again, so the note stays for as long as this presenter lives.
    copied_ = true;
    emit changed();
}

void PimBonusPresenter::preview(const QString& state) {
    // Ends a load under way, which could otherwise replace the sample when its answer comes.
    disappear();
    if (state == QStringLiteral("loading")) {
        setAccount(std::nullopt);
    } else {
        // The sample picture is written as PNG and Base64 so that it passes through setAccount()
        // and bonusQRImage() like a real answer.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        sampleQRPicture().save(&buffer, "PNG");
        PimBonusAccount sample;
        sample.availableKopecks = 125'000;
        sample.pendingKopecks = 29'900;
        sample.invited = 4;
        sample.url = "https://" + webHost_ + "/i/murka";
        sample.qrSrc = "data:image/png;base64," + png.toBase64().toStdString();
        // In field order: enabled, gift days, first-payment bonus, minimum payment in roubles.
        sample.settings = {state != QStringLiteral("suspended"), 7, 100, 299};
        setAccount(sample);
    }
    if (state == QStringLiteral("error")) {
        error_ = fromView(AccessAPIError::unavailableText);
    }
    emit changed();
}

// Needs services_ to be set. Callers run it inside their try block, so a missing sign-in shows up
// as the page's error text.
std::string PimBonusPresenter::accessToken() const {
    const auto access = services_->store.load<DeviceAccess>(SharedSecureStore::Account::active);
    if (!access) throw OstaError::message(std::string(signInFirstText));
    return access->token;
}

// The one place that changes account_, so the decoded picture always belongs to the account shown;
// no account means a null picture.
void PimBonusPresenter::setAccount(std::optional<PimBonusAccount> account) {
    account_ = std::move(account);
    qrImage_ = account_ ? bonusQRImage(account_->qrSrc) : QImage();
}

asio::awaitable<void> PimBonusPresenter::load() {
    try {
        const std::string token = accessToken();
        auto account = co_await AccessAPI::request<std::optional<PimBonusAccount>>(services_->requests,
                                                                                   "v1/customer/bonuses", token);
        // The answer may arrive although the task was cancelled meanwhile; without this check it
        // would still overwrite the state.
        if (co_await taskCancelled()) co_return;
        setAccount(std::move(account));
        error_.reset();
    } catch (...) {
        const auto failure = std::current_exception();
        if (isCancellationFailure(failure)) throw;
        // account_ is left alone, so the page can show the old balance together with the error.
        error_ = QString::fromStdString(failureText(failure));
    }
    emit changed();
}

asio::awaitable<void> PimBonusPresenter::fetchCabinet() {
    working_ = true;
    emit changed();
    try {
        const std::string token = accessToken();
        const auto link = co_await AccessAPI::request<PimWebLink>(services_->requests, "v1/access/billing/web-link",
                                                                  token, std::string("{}"));
        const auto storefront = services_->storefrontCountry();
        // Only the product's own site opens; a link that is no URL is dropped.
        const QUrl parsed(QString::fromStdString(link.url), QUrl::StrictMode);
        if (parsed.isValid() && !parsed.isEmpty()) {
            // An unknown storefront compares unequal to "RUS" and so gives cash "0".
            if (const auto page = bonusCabinetLink(link.url, webHost_, storefront == "RUS")) {
                services_->openURL(*page);
            } else {
                error_ = fromView(cabinetRefusedText);
            }
        }
    } catch (...) {
        const auto failure = std::current_exception();
        // Lowered before the rethrow so that a cancelled fetch frees the button too. For other
        // failures error_ is set afterwards and announced by the last changed() below.
        working_ = false;
        emit changed();
        if (isCancellationFailure(failure)) throw;
        error_ = QString::fromStdString(failureText(failure));
    }
    working_ = false;
    emit changed();
}

}  // namespace qm
