// The connection model's exchange with the running tunnel: the settings sent
// once a second with the tunnel's reply kept, and the connection snapshot.
#include "app/connection/vpn_model.hpp"

#include <boost/asio/co_spawn.hpp>

#include "app/shell/direct_sync_request.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "shared/connectionstate/provider_snapshot_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
using tunnelhost::TunnelStatus;

namespace {

// The exchange loop's pause after each successful exchange.
constexpr double directSyncInterval = 1;

// Sends `message` to the tunnel of `identifier` on `executor` and hands the
// reply (none: no data, or the send failed) to `onReply`. The request box in
// front of it gives up after its timeout; a reply that comes later finds the
// box used.
void sendToTunnel(const QtExecutor& executor, std::shared_ptr<TunnelManagerClient> client, std::string identifier,
                  Bytes message, std::function<void(std::optional<Bytes>)> onReply) {
    auto& tunnels = *client;
    asio::co_spawn(executor, tunnels.sendProviderMessage(std::move(identifier), std::move(message)),
                   [client, onReply = std::move(onReply)](std::exception_ptr failure, std::optional<Bytes> reply) {
                       // A refused send (no session, daemon gone) is no answer.
                       onReply(failure ? std::nullopt : std::move(reply));
                   });
}

}  // namespace

void VPNModel::startDirectSync() {
    if (manager_ && tunnelRunning(tunnelStatus())) {
        if (directSyncTask_) return;
        const QUuid generation = QUuid::createUuid();
        directSyncGeneration_ = generation;
        directSyncTask_ = ModelTask::spawn(executor_, directSyncLoop(generation),
                                           [this, generation](std::exception_ptr failure) {
                                               // A loop stopped by a newer start leaves that one's handle.
                                               if (directSyncGeneration_ == generation) directSyncTask_ = ModelTask();
                                               if (failure && !isCancellationFailure(failure)) {
                                                   std::rethrow_exception(failure);
                                               }
                                           });
        return;
    }
    directSyncGeneration_ = QUuid::createUuid();
    if (directSyncTask_) directSyncTask_.cancel();
    directSyncTask_ = ModelTask();
    // The browser handler must not go on showing a tunnel that is down.
    services_.sharedStore().remove(SharedSecureStore::Account::browserTunnelState);
}

boost::asio::awaitable<void> VPNModel::directSyncLoop(QUuid generation) {
    // The task runs on the model's bound executor: once the model is gone it
    // is never resumed, which is how the loop holds the model weakly.
    for (;;) {
        const bool cancelled = co_await taskCancelled();
        if (cancelled || directSyncGeneration_ != generation) co_return;
        if (!manager_ || !tunnelRunning(tunnelStatus())) co_return;
        const bool exchanged = co_await exchangeDirectState(manager_->identifier);
        if (!exchanged) co_return;
        std::exception_ptr interrupted;
        try {
            co_await sleepContinuously(services_.runtime().timers(), directSyncInterval);
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (interrupted) {
            if (isCancellationFailure(interrupted)) co_return;
            std::rethrow_exception(interrupted);
        }
    }
}

boost::asio::awaitable<bool> VPNModel::exchangeDirectState(std::string session) {
    Bytes settings;
    try {
        settings =
            json::encodeBytes(FerrowinRuntime::currentSettings(services_.sharedStore(), *services_.diagnostics()));
    } catch (const Error&) {
        co_return false;
    }
    DirectSyncRequest::Sender send = [executor = executor_, client = connections_.tunnels, session,
                                      settings = std::move(settings)](auto onReply) {
        sendToTunnel(executor, client, session, settings, std::move(onReply));
    };
    const std::optional<Bytes> reply =
        co_await DirectSyncRequest::exchange(executor_, services_.runtime().timers(), std::move(send));
    if (!reply || reply->size() > FerrowinRuntime::maximumReplyBytes) co_return false;
    const std::optional<FerrowinRuntime::Reply> decoded = FerrowinRuntime::acceptReply(*reply);
    if (!decoded) co_return false;
    // A reply that comes back after the tunnel went down would store the
    // browser state of a tunnel that is gone (the status refresh has already
    // deleted it).
    if (!manager_ || manager_->identifier != session || !tunnelRunning(tunnelStatus())) co_return false;
    FerrowinRuntime::applyReply(services_.sharedStore(), *decoded);
    if (!connected_ && !decoded->progress.empty()) setConnectionProgress(QString::fromStdString(decoded->progress));
    co_return true;
}

void VPNModel::exchangeDirectSettingsNow() {
    if (!manager_) return;
    const TunnelStatus status = tunnelStatus();
    if (status == TunnelStatus::disconnected || status == TunnelStatus::invalid) return;
    // On the model's bound executor: never resumed once the model is gone.
    asio::co_spawn(executor_,
                   [](VPNModel& model, std::string session) -> boost::asio::awaitable<void> {
                       co_await model.exchangeDirectState(std::move(session));
                   }(*this, manager_->identifier),
                   [](std::exception_ptr failure) {
                       if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
                   });
}

boost::asio::awaitable<std::optional<ConnectionSnapshot>> VPNModel::connectionSnapshot() {
    if (!manager_) co_return std::nullopt;
    const TunnelStatus status = tunnelStatus();
    if (status != TunnelStatus::connected && status != TunnelStatus::reasserting) co_return std::nullopt;
    ProviderSnapshotRequest::Sender send = [executor = executor_, client = connections_.tunnels,
                                            session = manager_->identifier](
                                               const Bytes& message, std::function<void(std::optional<Bytes>)> onAnswer) {
        sendToTunnel(executor, client, session, message, std::move(onAnswer));
    };
    std::optional<ConnectionSnapshot> snapshot =
        co_await ProviderSnapshotRequest::ask(executor_, services_.runtime().timers(), std::move(send));
    co_return snapshot;
}

}  // namespace qm
