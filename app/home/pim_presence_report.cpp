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

bool mayReport(CoreServices& services) {
    if (!hasVPNDataConsent(services.defaults())) return false;
    try {
        return services.sharedStore().load<DeviceAccess>(SharedSecureStore::Account::active).has_value();
    } catch (const Error&) {
        // A store that cannot be read costs this cycle only.
        return false;
    }
}

// The loop of one start. The model and the services outlive every report;
// `progress` tells it that its report stopped or went away.
boost::asio::awaitable<void> reportLoop(VPNModel& model, CoreServices& services, PimPresenceReport::Sender send,
                                        std::shared_ptr<PimPresenceReport::Progress> progress) {
    TimerService& timers = services.runtime().timers();
    for (;;) {
        co_await throwIfTaskCancelled();
        if (progress->stopped) co_return;
        if (!model.connected() && !model.busy()) co_await model.refreshDailyFreeStatus();
        if (!progress->stopped && mayReport(services)) {
            try {
                co_await send(PimPresenceReport::body(model));
            } catch (const Error&) {
                // Nothing is shown: the next cycle reports again.
            }
        }
        if (progress->stopped) co_return;
        ++progress->cycles;
        co_await sleepContinuously(timers, PimPresenceReport::interval);
    }
}

}  // namespace

PimPresenceReport::PimPresenceReport(VPNModel& model, CoreServices& services, PimAPI api, QtExecutor executor,
                                     QObject* parent)
    : PimPresenceReport(
          model, services, [api = std::move(api)](json::Json body) { return sendThrough(api, std::move(body)); },
          executor, parent) {}

PimPresenceReport::PimPresenceReport(VPNModel& model, CoreServices& services, Sender send, QtExecutor executor,
                                     QObject* parent)
    : QObject(parent), model_(model), services_(services), send_(std::move(send)), executor_(executor) {}

PimPresenceReport::~PimPresenceReport() { stop(); }

void PimPresenceReport::start() {
    if (running()) return;
    progress_ = std::make_shared<Progress>();
    task_ = ModelTask::spawn(executor_, reportLoop(model_, services_, send_, progress_));
}

void PimPresenceReport::stop() {
    if (progress_) progress_->stopped = true;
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

}  // namespace qm
