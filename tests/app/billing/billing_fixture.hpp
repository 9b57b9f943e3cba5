/*
 * Sets up a billing store against a fake control plane on loopback and gives tests the means to
 * drive its coroutines. A test routes answers on the plane, starts work with start() or run(), and
 * pumps the Qt loop until the StoreTask is done, since the store's coroutines run on the test's
 * own thread. Two stores live side by side: the secure store of the base fixture, holding
 * accesses, and the billing store, which gets it as a service. The billing store is replaced or
 * destroyed while the app store and the secure store live on.
 */
#pragma once

// What the billing tests share: the control-plane fixture (a temporary home,
// the fake control plane on loopback, a runtime in virtual time), the Qt
// thread's executor, a store on a scripted or absent app store, and the
// billing answers of the fake control plane.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "app/billing/pim_billing_store.hpp"
#include "app/core/qt_executor.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "platform/appstore/no_app_store.hpp"
#include "platform/appstore/scripted_app_store.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"

namespace qm::test {

using Json = nlohmann::ordered_json;

// Cancels a task (Qt's "emit" macro would eat the signal's member name).
#pragma push_macro("emit")
#undef emit
inline void cancelTask(boost::asio::cancellation_signal& signal) {
    // A coroutine started with co_spawn reacts only to terminal cancellation by default, so a
    // weaker type would be ignored.
    signal.emit(boost::asio::cancellation_type::terminal);
}
#pragma pop_macro("emit")

// A task of the store run from the test on the Qt thread.
template <class T>
struct StoreTask {
    // Set last in the completion handlers, after failure and result, so whoever waits for it can
    // read both.
    bool done = false;
    std::optional<T> result;
    std::exception_ptr failure;
    // The running coroutine is bound to this signal's slot, so the signal must outlive it. The
    // completion handler holds the task by shared pointer and keeps it alive even if the test
    // drops its own.
    boost::asio::cancellation_signal cancel;
};

class BillingFixture : public ControlPlaneFixture {
public:
    explicit BillingFixture(bool withStore = true)
        : a(plane.listen("127.0.0.1", ServerIdentity::selfSigned({"127.0.0.1"}))) {
        writeControl({pinned(a)});
        setUpRequests();
        if (withStore) {
            scripted = std::make_shared<ScriptedAppStore>();
            appStore = scripted;
        } else {
            appStore = std::make_shared<NoAppStore>();
        }
        makeStore();
    }
    // A new store over the same app store and services.
    void makeStore() {
        // Consent and device access are passed as callbacks that look at the fixture when called,
        // so a consent given or removed after construction still counts. On a repeated call the
        // new store is built before the old one is destroyed.
        store = std::make_unique<PimBillingStore>(PimBillingStore::Services{
            mainActor.get_executor(), appStore, [this] { return hasVPNDataConsent(defaults()); },
            [this] { return ensureDeviceAccess(requests, ControlPlaneFixture::store); }, requests, ControlPlaneFixture::store});
    }
    ~BillingFixture() { store.reset(); }

    void consent() { defaults().setString(vpnDataConsentKey, vpnDataConsentVersion); }

    // Stores an access under "active".
    DeviceAccess storeAccess(const std::string& token, std::optional<bool> guest = std::nullopt,
                             const std::string& deviceID = "device-1") {
        // The configuration passes through the service's own decoder, as an answer would. With
        // guest left out the field stays absent, which is not the same as false.
        DeviceAccess access;
        access.token = token;
        access.configuration = json::decode<AccessConfiguration>(configuration(deviceID), AccessAPI::serviceCoder());
        access.guest = guest;
        ControlPlaneFixture::store.save(access, SharedSecureStore::Account::active);
        return access;
    }
    // Reads the secure store afresh, so it shows what was really saved and not what the billing
    // store holds in memory.
    std::optional<DeviceAccess> storedAccess() const {
        return ControlPlaneFixture::store.load<DeviceAccess>(SharedSecureStore::Account::active);
    }

    // Holds no optional keys; a test adds those it needs, such as purchaseAccountAliases.
    static Json account(const std::string& token = "acct-1", const std::string& expires = "2026-02-01T00:00:00Z") {
        return {{"accountToken", token},
                {"expiresAt", expires},
                {"deviceLimit", 3},
                {"devices", Json::array()},
                {"traffic", {{"usedBytes", 1}, {"reservedBytes", 0}, {"limitBytes", 10}, {"resetsAt", "x"}}}};
    }
    static Json plan(const std::string& id, const std::string& kind, const std::string& product) {
        return {{"id", id}, {"title", id}, {"rubles", 1}, {"kind", kind}, {"quantity", 1}, {"appleProduct", product}};
    }

    // "GET /v1/access/billing", ... in arrival order.
    std::vector<std::string> seen() const {
        // Covers the whole life of the fixture, so a test interested in one step must count the
        // requests before it.
        std::vector<std::string> out;
        for (const auto& r : plane.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // On failure the handler gets a default-made value beside the exception, so T must be
    // default-constructible and the value is kept only when there is no exception.
    template <class T>
    std::shared_ptr<StoreTask<T>> start(boost::asio::awaitable<T> work) {
        auto task = std::make_shared<StoreTask<T>>();
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work),
                              boost::asio::bind_cancellation_slot(task->cancel.slot(),
                                                                  [task](std::exception_ptr e, T value) {
                                                                      task->failure = e;
                                                                      if (!e) task->result = value;
                                                                      task->done = true;
                                                                  }));
        return task;
    }
    // There is no value to keep for a void coroutine, so a plain success is recorded as true and
    // run() can treat both kinds alike.
    std::shared_ptr<StoreTask<bool>> start(boost::asio::awaitable<void> work) {
        auto task = std::make_shared<StoreTask<bool>>();
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work),
                              boost::asio::bind_cancellation_slot(task->cancel.slot(), [task](std::exception_ptr e) {
                                  task->failure = e;
                                  if (!e) task->result = true;
                                  task->done = true;
                              }));
        return task;
    }
    // False means the limit passed with the task still running.
    template <class T>
    static bool finish(const std::shared_ptr<StoreTask<T>>& task) {
        return processUntil([&] { return task->done; }, 10000);
    }
    // Runs an operation of the store to its end.
    template <class Work>
    auto run(Work work) {
        // An exception from the coroutine is thrown again here, in the test. After a timeout the
        // test is marked failed and an empty result comes back.
        auto task = start(std::move(work));
        EXPECT_TRUE(finish(task));
        if (task->failure) std::rethrow_exception(task->failure);
        return task->result;
    }

    FakeControlPlane::Listener& a;
    QtExecutionContext mainActor;
    // Null when the fixture is built without a store; otherwise the same object as appStore.
    std::shared_ptr<ScriptedAppStore> scripted;
    std::shared_ptr<AppStore> appStore;
    // Hides the base fixture's member of the same name, which is why the secure store is written
    // as ControlPlaneFixture::store throughout.
    std::unique_ptr<PimBillingStore> store;
};

}  // namespace qm::test
