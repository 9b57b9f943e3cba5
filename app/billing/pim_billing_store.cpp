/*
 * Loads the billing state and hands store purchases to the control plane, as coroutines that share
 * one object's members. A refresh goes from storefront to catalogue to store products to account,
 * and a failed store step ends it before the account is asked for. Separately, a listener takes
 * one transaction at a time, has it credited and only then finishes it with the store. Since
 * operations interleave at each co_await, they read the account generation early and compare it
 * before publishing account data; the setters signal only real changes.
 */
#include "app/billing/pim_billing_store.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <QJsonDocument>
#include <QPointer>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/error.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/access_api_request_rules.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "platform/core/osta_error.hpp"

// GCC 12 takes the coroutine frames of awaitables returned through a
// std::function for ordinary allocations and warns when Asio's frame
// operator delete frees them; Asio allocates and frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;

namespace {

constexpr std::string_view accountPath = "v1/access/billing";
constexpr std::string_view catalogPath = "v1/billing/plans";
constexpr std::string_view noStorefrontText = "Не удалось определить регион App Store. Повтори загрузку тарифов.";
constexpr std::string_view noPricesText = "Не удалось загрузить цены App Store. Проверьте подключение и повторите.";
constexpr std::string_view signInFirstText = "Сначала войдите в аккаунт";
constexpr std::string_view notConfirmedText = "Покупка ещё не подтверждена. Откройте тарифы и восстановите покупки.";
// This text and the next are thrown by handleTransaction. The listener replaces them with the
// fixed text above, so they reach only a caller that awaits handleTransaction itself.
constexpr std::string_view unverifiedText = "App Store не подтвердил покупку";
constexpr std::string_view otherAccountText = "Покупка относится к другому аккаунту Квиллмира";

std::string lowerCased(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The purchase belongs to the account when its owner token (lower-cased,
// empty without one) is the account's token or one of its aliases, each
// lower-cased.
bool belongsTo(const StoreTransaction& transaction, const PimBillingAccount& account) {
    const auto owner = lowerCased(transaction.appAccountToken.value_or(""));
    if (owner == lowerCased(account.accountToken)) return true;
    if (!account.purchaseAccountAliases) return false;
    return std::any_of(account.purchaseAccountAliases->begin(), account.purchaseAccountAliases->end(),
                       [&](const std::string& alias) { return owner == lowerCased(alias); });
}

// Reads the state of the coroutine chain that awaits it, so a helper such as fetchAccount sees the
// cancellation of the task that called it.
asio::awaitable<bool> taskCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// The user text of a failure.
std::string failureText(const std::exception_ptr& failure) {
    // `failure` must hold an exception, as rethrowing a null pointer is undefined. The callers
    // capture theirs in a std::exception handler, so the two handlers here cover what they pass.
    // Error comes first so that its own text is preferred over what().
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.text();
    } catch (const std::exception& other) {
        return other.what();
    }
}

}  // namespace

// Sets `busy` for one operation and clears it on every way out of it, also
// when the task ends cancelled or its frame is dropped with the store.
class PimBillingStore::BusyScope {
public:
    explicit BusyScope(PimBillingStore& store) : store_(&store) { store.setBusy(true); }
    ~BusyScope() {
        // The QPointer is null once the store is destroyed, so a frame that outlives the store
        // skips the call.
        if (store_) store_->setBusy(false);
    }
    // A copy would clear `busy` a second time, possibly while another operation is running.
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    QPointer<PimBillingStore> store_;
};

PimBillingStore::PimBillingStore(Services services, QObject* parent) : QObject(parent), services_(std::move(services)) {
    // Bound after the services are in place, so the listener, which is spawned on this executor as
    // it stands, is tied to the store's life too.
    services_.executor = services_.executor.boundTo(this);
}

PimBillingStore::~PimBillingStore() = default;

QVariant PimBillingStore::accountValue() const {
    if (!account_) return {};
    // Goes through JSON text so that the views see the same key names as the service's answer. The
    // work is repeated on each read of the property.
    const auto text = json::encodeText(*account_, AccessAPI::serviceCoder());
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).toVariant();
}

void PimBillingStore::setAccount(std::optional<PimBillingAccount> account) {
    // Member-wise comparison: reloading an identical account emits nothing, and the views keep
    // what they show.
    if (account_ == account) return;
    account_ = std::move(account);
    emit accountChanged();
}

void PimBillingStore::setError(std::optional<std::string> text) {
    if (error_ == text) return;
    error_ = std::move(text);
    emit errorChanged();
}

void PimBillingStore::setMessage(std::optional<std::string> text) {
    if (message_ == text) return;
    message_ = std::move(text);
    emit messageChanged();
}

void PimBillingStore::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged();
}

void PimBillingStore::setStorefrontCountry(std::optional<std::string> country) {
    if (storefrontCountry_ == country) return;
    storefrontCountry_ = std::move(country);
    emit storefrontCountryChanged();
}

void PimBillingStore::publishFailure(const std::exception_ptr& failure, std::uint64_t generation, bool cancelled) {
    // Example: a load starts at generation 4 and reset moves it to 5; its failure arrives with 4
    // and is dropped. The caller passes `cancelled` in because this plain function cannot await
    // the task's state.
    if (generation != accountGeneration_ || cancelled || isCancellation(failure)) return;
    setError(failureText(failure));
}

asio::awaitable<void> PimBillingStore::refresh() {
    if (co_await taskCancelled()) co_return;
    const auto generation = accountGeneration_;
    // Called on each refresh because consent may be given later; once the listener runs, the call
    // does nothing.
    startTransactionListener();
    BusyScope busy(*this);
    setError(std::nullopt);
    setMessage(std::nullopt);

    std::exception_ptr failure;
    if (services_.appStore->present()) {
        try {
            auto country = co_await services_.appStore->storefrontCountry();
            // "rus" is published as "RUS", which the comparison below relies on. A missing country
            // is published as well, before the throw, so an old one does not stay on screen.
            setStorefrontCountry(country ? std::optional(upperCased(*country)) : std::nullopt);
            if (!storefrontCountry_) throw OstaError::message(std::string(noStorefrontText));

            const auto catalog = co_await AccessAPI::request<Catalog>(services_.requests, std::string(catalogPath));
            // Both may have changed while the request was out, so they are checked before the
            // plans are touched.
            if (co_await taskCancelled() || accountGeneration_ != generation) co_return;
            const bool russian = storefrontCountry_ == "RUS";
            std::vector<PimBillingPlan> kept;
            for (const auto& plan : catalog.plans) {
                // Example: plan A has a product id, B has none but is "reserve_traffic", C has
                // none and is of another kind. "RUS" keeps A and B, any other storefront keeps
                // only A.
                if (!plan.appleProduct.empty() || (russian && plan.kind == "reserve_traffic")) kept.push_back(plan);
            }
            if (plans_ != kept) {
                plans_ = std::move(kept);
                emit plansChanged();
            }

            if (russian) {
                // Sold in roubles on the web: no store prices are needed.
                if (!products_.empty()) {
                    products_.clear();
                    emit productsChanged();
                }
                setMessage(std::nullopt);
            } else {
                std::vector<std::string> ids;
                for (const auto& plan : plans_) {
                    if (!plan.appleProduct.empty()) ids.push_back(plan.appleProduct);
                }
                // The ids come from the filtered plans, so products are asked for only where a
                // plan can show them.
                const auto found = co_await services_.appStore->products(std::move(ids));
                if (co_await taskCancelled() || accountGeneration_ != generation) co_return;
                // Replaced as a whole, so a product the store no longer returns loses its old
                // price. If an id comes twice, the last one wins.
                products_.clear();
                for (const auto& product : found) products_[product.id] = product;
                emit productsChanged();
                // The notice appears only when nothing was found; a partial list gives none.
                if (found.empty()) setMessage(std::string(noPricesText));
            }
        } catch (const std::exception&) {
            // Kept for later because co_await is not allowed inside a catch handler, and
            // publishing needs the task's cancellation state.
            failure = std::current_exception();
        }
        if (failure) {
            publishFailure(failure, generation, co_await taskCancelled());
            co_return;
        }
    }
    // A slot run by the signals above may have called reset; going on would request an account for
    // state already forgotten.
    if (accountGeneration_ != generation) co_return;

    co_await fetchAccount(generation);
}

asio::awaitable<void> PimBillingStore::loadAccount() {
    if (busy_) co_return;
    const auto generation = accountGeneration_;
    BusyScope busy(*this);
    // Clears only the error; a notice such as missing prices stays, since this load does not ask
    // for prices again.
    setError(std::nullopt);

    co_await fetchAccount(generation);
}

// Loads the account with the stored access and publishes it while the
// account generation is still the one the caller read.
asio::awaitable<void> PimBillingStore::fetchAccount(std::uint64_t generation) {
    std::exception_ptr failure;
    try {
        const auto access = co_await services_.ensureDeviceAccess();
        auto account =
            co_await AccessAPI::request<PimBillingAccount>(services_.requests, std::string(accountPath), access.token);
        if (co_await taskCancelled()) co_return;
        // A reset while the request was out makes the numbers differ, and the late account is
        // dropped.
        if (accountGeneration_ == generation) setAccount(std::move(account));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) publishFailure(failure, generation, co_await taskCancelled());
}

asio::awaitable<bool> PimBillingStore::revokeDevice(std::string deviceID) {
    BusyScope busy(*this);
    const std::string path = "v1/access/billing/devices/" + AccessAPI::pathSegment(deviceID) + "/revoke";

    std::exception_ptr failure;
    try {
        // Uses the stored access alone: ensureDeviceAccess could create a new guest, which is no
        // use for freeing a seat of the signed-in account.
        const auto stored = services_.sharedStore.load<DeviceAccess>(SharedSecureStore::Account::active);
        if (!stored) throw OstaError::message(std::string(signInFirstText));
        // The decoded answer is ignored; returning without a throw is the acceptance.
        co_await AccessAPI::request<Ack>(services_.requests, path, stored->token, std::string("{}"));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        // A revocation shows every failure, cancellations included.
        setError(failureText(failure));
        co_return false;
    }
    // The result stays true even if this reload reports a failure through `error`, since the seat
    // is already freed. The nested scope clears `busy` at its end, and the outer one then changes
    // nothing.
    co_await refresh();
    co_return true;
}

void PimBillingStore::reset() {
    // Raised before any signal goes out, so an operation started by a slot below already reads the
    // new number. The plans, `busy` and the listener are left alone; running operations clear
    // `busy` through their own scope.
    ++accountGeneration_;
    setAccount(std::nullopt);
    setError(std::nullopt);
    setMessage(std::nullopt);
    setStorefrontCountry(std::nullopt);
    if (!products_.empty()) {
        products_.clear();
        emit productsChanged();
    }
}

void PimBillingStore::startTransactionListener() {
    if (!services_.hasVPNDataConsent() || listener_) return;
    // Set before the spawn, so a further call cannot start a second listener. Without consent it
    // stays false and a later call tries again.
    listener_ = true;
    asio::co_spawn(services_.executor, listen(QPointer(this), services_.appStore), asio::detached);
}

// Static, with weak references to both objects, so the waiting frame keeps neither alive and each
// must be checked again after a suspension.
asio::awaitable<void> PimBillingStore::listen(QPointer<PimBillingStore> store, std::weak_ptr<AppStore> appStore) {
    for (;;) {
        // The wait must not keep the app store alive: it holds this task
        // while it waits.
        auto next = [&]() -> std::optional<asio::awaitable<std::optional<StoreTransaction>>> {
            if (const auto source = appStore.lock()) return source->nextUpdate();
            return std::nullopt;
        }();
        if (!next) co_return;
        auto update = co_await std::move(*next);
        if (!update || !store) co_return;
        bool failed = false;
        try {
            // The next update is requested only after this one ends, so two hand-offs from the
            // listener never overlap.
            co_await store->handleTransaction(std::move(*update));
        } catch (const std::exception&) {
            // Every failure, cancellations included, asks the user to come
            // back: the transaction stays with the store.
            failed = true;
        }
        if (!store) co_return;
        if (failed) store->setError(std::string(notConfirmedText));
    }
}

asio::awaitable<void> PimBillingStore::handleTransaction(StoreTransaction update) {
    using Account = SharedSecureStore::Account;
    // Checked before any request, so an unverified transaction causes no traffic and stays
    // unfinished.
    if (!update.verified) throw OstaError::message(std::string(unverifiedText));
    const auto generation = accountGeneration_;
    const auto access = co_await services_.ensureDeviceAccess();
    const std::string transactionID = std::to_string(update.id);

    // Ownership is judged on a fresh answer for this very access; `account_` may be empty or
    // belong to an earlier one.
    const auto account =
        co_await AccessAPI::request<PimBillingAccount>(services_.requests, std::string(accountPath), access.token);
    if (!belongsTo(update, account)) {
        if (access.guest != true) throw OstaError::message(std::string(otherAccountText));
        const nlohmann::ordered_json restore{{"token", transactionID}, {"receipt", update.jwsRepresentation}};
        const auto configuration = co_await AccessAPI::request<AccessConfiguration>(
            services_.requests, "v1/access/billing/apple-restore", access.token, restore.dump());
        // Only into the access this hand-off started with: a sign-in that
        // happened meanwhile stays. The transaction then stays unfinished and
        // comes again.
        auto stored = services_.sharedStore.load<DeviceAccess>(Account::active);
        // Example: the hand-off began with token "t1" and a sign-in stored "t2"; saving now would
        // put the guest's configuration into the new access.
        if (!stored || stored->token != access.token || accountGeneration_ != generation) co_return;
        stored->configuration = configuration;
        services_.sharedStore.save(*stored, Account::active);
        // The answer is not used, but a failure here ends the hand-off before the purchase is
        // posted.
        co_await AccessAPI::request<PimBillingAccount>(services_.requests, std::string(accountPath), access.token);
    }

    const nlohmann::ordered_json purchase{{"provider", "apple"}, {"token", transactionID}};
    auto credited = co_await AccessAPI::request<PimBillingAccount>(services_.requests, "v1/access/billing/purchase",
                                                                   access.token, purchase.dump());
    // Only the display depends on the generation. The credit was made for `access`, so the
    // transaction is finished below even after a reset.
    if (accountGeneration_ == generation) setAccount(std::move(credited));
    // Must follow the accepted purchase: if the request above throws, the transaction stays
    // unfinished and the store delivers it again.
    co_await services_.appStore->finish(update.id);

    // The purchase is credited and finished: what follows only brings the
    // stored access up to date, and its failures do not undo the purchase.
    std::optional<AccessConfiguration> configuration;
    try {
        configuration =
            co_await AccessAPI::request<AccessConfiguration>(services_.requests, "v1/access/config", access.token);
    } catch (const std::exception&) {
        co_return;  // the next configuration load catches up
    }
    if (accountGeneration_ != generation) co_return;
    try {
        auto stored = services_.sharedStore.load<DeviceAccess>(Account::active);
        // The same token test as for the takeover: a configuration fetched with one access must
        // not be saved into another.
        if (!stored || stored->token != access.token) co_return;
        stored->configuration = std::move(*configuration);
        services_.sharedStore.save(*stored, Account::active);
    } catch (const Error& storeFailure) {
        setError(storeFailure.text());
    }
}

// The screens' calls run on an executor bound to the store: a store that goes
// while its request is out is never resumed into.
void PimBillingStore::startLoadAccount() {
    asio::co_spawn(services_.executor.boundTo(this), loadAccount(), asio::detached);
}

void PimBillingStore::startRevokeDevice(const QString& deviceID) {
    // The id is copied into a std::string before the task starts, so the caller's QString need not
    // outlive this call.
    asio::co_spawn(services_.executor.boundTo(this), revokeDevice(deviceID.toStdString()),
                   [store = QPointer(this)](std::exception_ptr, bool accepted) {
                       // If the task ended with an exception, `accepted` is false. The signal
                       // comes after the refresh inside revokeDevice, so the views have the
                       // reloaded account by then if that load succeeded.
                       if (store) emit store->deviceRevoked(accepted);
                   });
}

}  // namespace qm
