#include "app/home/pim_presence_report.hpp"

#include "app/community/model/community_records.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace {

boost::asio::awaitable<void> sendThrough(PimAPI api, json::Json body) {
    // The answer, {"ok": Bool} or null, says nothing the loop uses.
    co_await api.request<std::optional<PimOK>>(std::string(PimPresenceReport::path), "POST", std::move(body));
}

}  // namespace

PimPresenceReport::PimPresenceReport(VPNModel& model, CoreServices& services, PimAPI api, QtExecutor executor,
                                     QObject* parent)
    : PimPresenceReport(
          model, services, [api = std::move(api)](json::Json body) { return sendThrough(api, std::move(body)); },
          executor, parent) {}

PimPresenceReport::PimPresenceReport(VPNModel& model, CoreServices& services, Sender send, QtExecutor executor,
                                     QObject* parent)
    : QObject(parent), model_(model), services_(services), send_(std::move(send)), executor_(executor.boundTo(this)) {}

PimPresenceReport::~PimPresenceReport() { stop(); }

void PimPresenceReport::start() {
    if (running()) return;
    task_ = ModelTask::spawn(executor_, loop());
}

void PimPresenceReport::stop() {
    if (task_) task_.cancel();
    task_ = {};
}

std::string_view PimPresenceReport::stateWord(bool connected, bool busy) noexcept {
    if (connected) return "connected";
    return busy ? "connecting" : "disconnected";
}

json::Json PimPresenceReport::body(const VPNModel& model) {
    json::Json body = json::Json::object();
    body["state"] = std::string(stateWord(model.connected(), model.busy()));
    body["mode"] = std::string(VPNModel::rawValue(model.activeMode()));
    return body;
}

bool PimPresenceReport::mayReport() const {
    if (!hasVPNDataConsent(services_.defaults())) return false;
    try {
        return services_.sharedStore().load<DeviceAccess>(SharedSecureStore::Account::active).has_value();
    } catch (const Error&) {
        // A store that cannot be read costs this cycle only.
        return false;
    }
}

boost::asio::awaitable<void> PimPresenceReport::cycle() {
    if (!model_.connected() && !model_.busy()) co_await model_.refreshDailyFreeStatus();
    if (!mayReport()) co_return;
    try {
        co_await send_(body(model_));
    } catch (const Error&) {
        // Nothing is shown: the next cycle reports again.
    }
}

boost::asio::awaitable<void> PimPresenceReport::loop() {
    TimerService& timers = services_.runtime().timers();
    for (;;) {
        co_await throwIfTaskCancelled();
        co_await cycle();
        co_await sleepContinuously(timers, interval);
    }
}

}  // namespace qm
