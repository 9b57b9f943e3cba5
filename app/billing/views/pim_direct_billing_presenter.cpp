/*
 * Backs a sheet with short account texts and one button that opens a web page. Each getter
 * computes its text on demand from the store reached through the app context, so the view stays
 * current only because store signals are forwarded as viewChanged. openAccount spawns the
 * openWebAccount coroutine, which gets access, asks for a link, checks it and opens it; its
 * outcome comes back as the error and opening state. That coroutine suspends between steps, so the
 * app context may be gone when it resumes.
 */
#include "app/billing/views/pim_direct_billing_presenter.hpp"

#include <algorithm>
#include <memory>


#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/billing/pim_billing_store.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/url_opener.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/core/url.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/device_access_operations.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace {

constexpr const char* linkPath = "v1/access/billing/web-link";
constexpr const char* refusedLinkText = "Не удалось открыть личный кабинет";

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The control plane's answer: the personal link.
struct WebLink {
    std::string url;
    static constexpr auto jsonFields() { return std::tuple{json::field("url", &WebLink::url)}; }
};

// ICU picks the order and grammatical form for the skeleton's fields. Gives a null string when no
// formatter can be made.
QString russianDate(Date date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createInstanceForSkeleton(icu::UnicodeString::fromUTF8("dMMMMy"), icu::Locale("ru", "RU"), status));
    if (U_FAILURE(status) || !format) return {};
    icu::UnicodeString formatted;
    // ICU dates count milliseconds since 1970, hence the factor of 1000.
    format->format(static_cast<UDate>(date.unixSeconds() * 1000.0), formatted);
    // The length is passed because an ICU buffer need not end in a null character; both sides hold
    // UTF-16, so the units are copied as they are.
    return QString(reinterpret_cast<const QChar*>(formatted.getBuffer()), formatted.length());
}

}  // namespace

std::optional<std::string> webAccountLink(const std::string& link, const std::string& webHost) {
    // The setting may carry a port (a development service's address); only
    // its host is compared.
    const std::optional<Url> site = Url::parse("https://" + webHost);
    const std::optional<Url> parsed = Url::parse(link);
    if (!site || !site->hasHost() || !parsed || parsed->scheme() != "https" || !parsed->hasHost() ||
        parsed->host() != site->host()) {
        return std::nullopt;
    }
    // The link is parsed a second time because Url serves only for the check, while the query is
    // edited on a Boost URL.
    auto editable = boost::urls::parse_uri_reference(link);
    if (!editable) return std::nullopt;
    boost::urls::url url(*editable);
    // An empty query ("…?") holds no items.
    if (url.has_query() && url.encoded_query().empty()) url.remove_query();
    // Appending, unlike setting, leaves existing items alone: "?a=1" becomes "?a=1&cash=1".
    url.params().append({"cash", "1"});
    return std::string(url.buffer());
}

std::optional<QString> validityLine(const std::string& expiresAt, Date now) {
    const std::optional<Date> date = iso8601::parse(expiresAt);
    if (!date) return std::nullopt;
    // A date equal to now already counts as expired.
    return text(*date > now ? "До " : "Истёк ") + russianDate(*date);
}

PimDirectBillingPresenter::PimDirectBillingPresenter(QObject* parent) : QObject(parent) {}

// The coroutine uses this object's members after it resumes, so it is cancelled before they go.
PimDirectBillingPresenter::~PimDirectBillingPresenter() { task_.cancel(); }

void PimDirectBillingPresenter::setApp(AppContext* app) {
    if (app_ == app) return;
    // The old store's connections go first; otherwise its changes would keep refreshing a view
    // that now shows another store.
    for (const auto& connection : watching_) disconnect(connection);
    watching_.clear();
    app_ = app;
    if (PimBillingStore* s = store()) {
        watching_.push_back(connect(s, &PimBillingStore::accountChanged, this, &PimDirectBillingPresenter::viewChanged));
        watching_.push_back(connect(s, &PimBillingStore::errorChanged, this, &PimDirectBillingPresenter::viewChanged));
    }
    emit appChanged();
    // The summary and the store's error text depend on the app, so they are announced as changed
    // too.
    emit viewChanged();
}

void PimDirectBillingPresenter::setWebHost(const QString& host) {
    if (webHost() == host) return;
    webHost_ = host.toStdString();
    emit webHostChanged();
}

// Null before an app is set and, since app_ is a QPointer, after the app is destroyed; callers
// must check.
PimBillingStore* PimDirectBillingPresenter::store() const { return app_ ? app_->billing() : nullptr; }

QString PimDirectBillingPresenter::errorText() const {
    if (error_) return *error_;
    const PimBillingStore* s = store();
    return s ? s->errorText() : QString();
}

bool PimDirectBillingPresenter::showsAccount() const {
    const PimBillingStore* s = store();
    return s && s->account();
}

QString PimDirectBillingPresenter::validity() const {
    const PimBillingStore* s = store();
    if (!s || !s->account()) return {};
    // app_ needs no check of its own here: a store was found, so the app exists. An unreadable
    // expiry gives an empty line.
    return validityLine(s->account()->expiresAt, app_->services().clock().now()).value_or(QString());
}

QString PimDirectBillingPresenter::devices() const {
    const PimBillingStore* s = store();
    if (!s || !s->account()) return {};
    const auto& account = *s->account();
    // Revoked devices are left out: three devices, one of them revoked, with a limit of 5 read
    // "Устройств: 2 из 5".
    const auto inUse = std::count_if(account.devices.begin(), account.devices.end(),
                                     [](const PimBillingDevice& device) { return !device.revoked; });
    return text("Устройств: ") + QString::number(static_cast<qlonglong>(inUse)) + text(" из ") +
           QString::number(static_cast<qlonglong>(account.deviceLimit));
}

QString PimDirectBillingPresenter::buttonTitle() const {
    return text(opening_ ? "Открываем…" : "Открыть личный кабинет");
}

void PimDirectBillingPresenter::load() {
    if (PimBillingStore* s = store()) s->startLoadAccount();
}

void PimDirectBillingPresenter::openAccount() {
    // The opening flag keeps a second press from replacing task_ while a request is out.
    if (!app_ || opening_) return;
    setOpening(true);
    setError(std::nullopt);
    task_ = ModelTask::spawn(app_->executor().boundTo(this), openWebAccount(),
                             [self = QPointer<PimDirectBillingPresenter>(this)](std::exception_ptr failure) {
                                 if (!self) return;
                                 // A cancellation is not shown to the user as an error.
                                 if (failure && !isCancellationFailure(failure)) {
                                     self->setError(QString::fromStdString(failureText(failure)));
                                 }
                                 // Reached on success, failure and cancellation alike; without it
                                 // openAccount would ignore every later press.
                                 self->setOpening(false);
                             });
}

boost::asio::awaitable<void> PimDirectBillingPresenter::openWebAccount() {
    // Copied into the coroutine's frame, so the later steps do not reach for it through app_ after
    // a suspension.
    const AccessAPI::Requests requests = *app_->backends().requests;
    const DeviceAccess access = co_await ensureDeviceAccess(requests, app_->services().sharedStore());
    const WebLink link = co_await AccessAPI::request<WebLink>(requests, linkPath, access.token, std::string("{}"));
    // Stops a cancelled task here, before webHost_ and app_ are read again.
    co_await throwIfTaskCancelled();
    const std::optional<std::string> page = webAccountLink(link.url, webHost_);
    if (!page) throw OstaError::message(refusedLinkText);
    // The app may have been destroyed during the waits above.
    if (!app_) co_return;
    // The page is already percent-encoded, so it is read as encoded text, and strictly, without
    // Qt's correction of malformed input.
    app_->urlOpener()->open(QUrl::fromEncoded(QByteArray::fromStdString(*page), QUrl::StrictMode));
}

void PimDirectBillingPresenter::setOpening(bool value) {
    if (opening_ == value) return;
    opening_ = value;
    emit openingChanged();
}

void PimDirectBillingPresenter::setError(std::optional<QString> text) {
    if (error_ == text) return;
    error_ = std::move(text);
    emit viewChanged();
}

}  // namespace qm
