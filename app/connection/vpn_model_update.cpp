// The connection model around an update of the app: the tunnel stopped before
// the app is replaced, and the reconnect after the relaunch.
#include "app/connection/vpn_model.hpp"

#include "app/connection/connection_texts.hpp"
#include "app/shell/direct_update_resume.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/store/defaults_store.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

using tunnelhost::TunnelStatus;

namespace {

// The stop waits up to 80 polls of 0.25 s (20 s) for the tunnel to go down.
constexpr double updateStopPoll = 0.25;
constexpr int updateStopPolls = 80;
// A resume record is honoured this long after it was written.
constexpr double resumeRecordLifetime = 1800;

bool isDown(TunnelStatus status) { return status == TunnelStatus::disconnected || status == TunnelStatus::invalid; }

}  // namespace

boost::asio::awaitable<void> VPNModel::stopForUpdate(bool resume) {
    // What to reconnect after the relaunch: the running mode, or the mode a
    // connection in progress was started in.
    bool active = false;
    ConnectionMode mode = startMode_;
    if (manager_) {
        const TunnelStatus status = tunnelStatus();
        if (status == TunnelStatus::connected || status == TunnelStatus::reasserting) {
            active = true;
            mode = activeMode();
        } else if (status == TunnelStatus::connecting) {
            active = true;
        }
    }

    directUpdateStopping_ = true;
    if (startTask_) startTask_.cancel();
    startTask_ = ModelTask();
    cancelProgressTask();
    setConnectionProgress(std::nullopt);
    publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
    publish(connectionChangeLabel_, std::optional<QString>(), &VPNModel::connectionChangeLabelChanged);
    intentionalStop_ = true;
    observedActive_ = false;
    if (directSyncTask_) directSyncTask_.cancel();
    directSyncTask_ = ModelTask();

    if (manager_) {
        std::exception_ptr unsaved;
        try {
            manager_->isOnDemandEnabled = false;
            manager_ = co_await connections_.tunnels->saveToPreferences(*manager_);
        } catch (...) {
            unsaved = std::current_exception();
        }
        if (unsaved) {
            // The tunnel was never asked to stop and runs on: it must not stay
            // marked as stopping, which would refuse every action but cancel.
            directUpdateStopping_ = false;
            intentionalStop_ = false;
            handleStatusChange();
            std::rethrow_exception(unsaved);
        }
        std::exception_ptr interrupted;
        try {
            co_await requestStop();
            for (int sleeps = 0; sleeps < updateStopPolls && !isDown(tunnelStatus()); ++sleeps) {
                co_await sleepContinuously(services_.runtime().timers(), updateStopPoll);
            }
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (!interrupted && !isDown(tunnelStatus())) {
            interrupted = std::make_exception_ptr(OstaError::message(std::string(ConnectionTexts::updateStopFailed)));
        }
        if (interrupted) {
            // The tunnel may be up after all (started again meanwhile, or the
            // wait was given up): show it as it is, so that the user can act.
            directUpdateStopping_ = false;
            intentionalStop_ = false;
            handleStatusChange();
            std::rethrow_exception(interrupted);
        }
    }

    handleStatusChange();
    // The tunnel is down, which is what the update needs: a record that
    // cannot be stored only means no reconnect after the relaunch.
    writeDefaults(DirectUpdateResume::defaultsKey,
                  [](DefaultsStore& defaults) { defaults.remove(DirectUpdateResume::defaultsKey); });
    if (active && resume) {
        DirectUpdateResume record;
        record.sourceBuild = DirectUpdateResume::buildNumber(services_.identity().infoString(InfoKey::buildVersion));
        record.mode = std::string(rawValue(mode));
        record.createdAt = now();
        writeDefaults(DirectUpdateResume::defaultsKey, [&record](DefaultsStore& defaults) { record.save(defaults); });
    }
}

void VPNModel::updateAborted() {
    directUpdateStopping_ = false;
    writeDefaults(DirectUpdateResume::defaultsKey,
                  [](DefaultsStore& defaults) { defaults.remove(DirectUpdateResume::defaultsKey); });
}

void VPNModel::resumeAfterUpdate() {
    const std::int64_t build = DirectUpdateResume::buildNumber(services_.identity().infoString(InfoKey::buildVersion));
    const Date current = now();
    std::optional<ConnectionMode> mode;
    if (const auto stored = services_.defaults().data(DirectUpdateResume::defaultsKey).value) {
        std::optional<DirectUpdateResume> record;
        try {
            record = json::decodeBytes<DirectUpdateResume>(*stored);
        } catch (const Error&) {
            // An unreadable record is dropped like a stale one.
        }
        if (record) {
            const double age = current - record->createdAt;
            if (record->sourceBuild < build && age >= 0 && age < resumeRecordLifetime) {
                mode = modeFromRawValue(record->mode);
            }
        }
    }
    // A record that cannot be removed is bounded by its age limit.
    writeDefaults(DirectUpdateResume::defaultsKey,
                  [](DefaultsStore& defaults) { defaults.remove(DirectUpdateResume::defaultsKey); });
    if (!mode || connected_ || busy_) return;
    setStartMode(*mode);
    connect("update_resume");
}

}  // namespace qm
