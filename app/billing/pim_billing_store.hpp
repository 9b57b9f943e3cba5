// The app's billing state object: the signed-in device's billing record, the
// plan catalogue with the store's products, and the hand-off of store
// transactions to the control plane.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <boost/asio/awaitable.hpp>

#include "app/billing/pim_billing_account.hpp"
#include "app/billing/pim_billing_plan.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/appstore/app_store.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

// One instance per app, made by its main from the app's services and handed
// to the screens. It lives on the Qt thread (the main actor): every member is
// called there, and its operations are coroutines on the Qt executor. Its
// operations overlap at their suspension points; `accountGeneration` is the
// only guard against late answers: an operation remembers it when it starts
// and applies neither its result nor its failure after a reset.
//
// Failures reach the screens as `error` (a text), never as exceptions; the
// loads drop cancellations, a revocation shows them.
class PimBillingStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant account READ accountValue NOTIFY accountChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    Q_PROPERTY(QString message READ messageText NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString storefrontCountry READ storefrontCountryText NOTIFY storefrontCountryChanged)

public:
    using Catalog = PimBillingCatalog;
    using Ack = PimBillingAck;

    struct Services {
        QtExecutor executor;
        // The system's store; on Linux the one without a store.
        std::shared_ptr<AppStore> appStore;
        std::function<bool()> hasVPNDataConsent;
        // The device's access for a request (the stored one, or a new guest).
        std::function<boost::asio::awaitable<DeviceAccess>()> ensureDeviceAccess;
        // The program's request environment.
        AccessAPI::Requests requests;
        // Where the device's access is kept (the program's shared secure store).
        SharedSecureStore sharedStore;
    };

    explicit PimBillingStore(Services services, QObject* parent = nullptr);
    ~PimBillingStore() override;

    const std::optional<PimBillingAccount>& account() const noexcept { return account_; }
    // The catalogue's plans that pass the storefront filter, in catalogue order.
    const std::vector<PimBillingPlan>& plans() const noexcept { return plans_; }
    // The store's products of `plans`, by product id.
    const std::map<std::string, StoreProduct>& products() const noexcept { return products_; }
    bool busy() const noexcept { return busy_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    // A notice that is not a failure (missing store prices).
    const std::optional<std::string>& message() const noexcept { return message_; }
    // Upper-cased, e.g. "RUS".
    const std::optional<std::string>& storefrontCountry() const noexcept { return storefrontCountry_; }
    std::uint64_t accountGeneration() const noexcept { return accountGeneration_; }
    bool listening() const noexcept { return listener_; }

    // The account for the views: its JSON as a map, or null.
    QVariant accountValue() const;
    QString errorText() const { return error_ ? QString::fromStdString(*error_) : QString(); }
    QString messageText() const { return message_ ? QString::fromStdString(*message_) : QString(); }
    QString storefrontCountryText() const {
        return storefrontCountry_ ? QString::fromStdString(*storefrontCountry_) : QString();
    }

    // Reloads storefront, catalogue, products and account; failures go to
    // `error`. Where the system has no store at all (Linux), the store's steps
    // are skipped and only the account is reloaded: there is no storefront to
    // find, and the account must still follow a revocation.
    boost::asio::awaitable<void> refresh();
    // Reloads only the account; returns at once while `busy`.
    boost::asio::awaitable<void> loadAccount();
    // Frees a device seat: POSTs "{}" for the device (its id one encoded path
    // segment) with the stored access, then refreshes. True when the control
    // plane accepted it, whatever its "ok" says.
    boost::asio::awaitable<bool> revokeDevice(std::string deviceID);
    // Forgets the account's billing state; late answers are dropped.
    void reset();

    // Starts the listener for the store's transaction updates, once, and only
    // with the VPN-data consent. It hands one update at a time to
    // handleTransaction, for the life of the store; a failed hand-off shows
    // one fixed text, never the failure's own.
    void startTransactionListener();
    // Hands one update to the control plane, which credits it to the account,
    // and finishes it with the store only once the purchase was accepted. A
    // purchase of another account is refused, except that a guest device
    // takes it over first. Throws the failure; ends quietly (nothing
    // finished, the store delivers it again) when the device's access
    // changed while a guest took the purchase over.
    boost::asio::awaitable<void> handleTransaction(StoreTransaction update);

    // The screenshot tool's pictures: an account as if it had been loaded.
    void previewAccount(PimBillingAccount account) { setAccount(std::move(account)); }

    // Starts the task for loadAccount/revokeDevice from a view.
    Q_INVOKABLE void startLoadAccount();
    Q_INVOKABLE void startRevokeDevice(const QString& deviceID);

signals:
    void accountChanged();
    void plansChanged();
    void productsChanged();
    void errorChanged();
    void messageChanged();
    void busyChanged();
    void storefrontCountryChanged();
    void deviceRevoked(bool accepted);

private:
    class BusyScope;

    void setAccount(std::optional<PimBillingAccount> account);
    void setError(std::optional<std::string> text);
    void setMessage(std::optional<std::string> text);
    void setBusy(bool busy);
    void setStorefrontCountry(std::optional<std::string> country);
    // Shows a failure of a load, unless a reset happened since `generation`,
    // the task is cancelled or the failure is a cancellation.
    static boost::asio::awaitable<void> listen(QPointer<PimBillingStore> store, std::weak_ptr<AppStore> appStore);
    void publishFailure(const std::exception_ptr& failure, std::uint64_t generation, bool taskCancelled);
    boost::asio::awaitable<void> fetchAccount(std::uint64_t generation);

    Services services_;
    std::optional<PimBillingAccount> account_;
    std::vector<PimBillingPlan> plans_;
    std::map<std::string, StoreProduct> products_;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> message_;
    std::optional<std::string> storefrontCountry_;
    bool listener_ = false;
    std::uint64_t accountGeneration_ = 0;
};

}  // namespace qm
