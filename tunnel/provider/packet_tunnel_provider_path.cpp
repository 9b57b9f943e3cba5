// The provider's answers to the platform: network path changes, sleep and
// wake, and the ordered stop.

#include "tunnel/provider/packet_tunnel_provider.hpp"

#include "platform/core/osta_error.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "tunnel/provider/provider_texts.hpp"

namespace qm {

void PacketTunnelProvider::recordPlatformEvent(const std::string& kind, const std::string& network, double duration,
                                               const std::string& code) {
    DiagnosticsRecord record;
    record.kind = kind;
    record.network = network;
    record.duration = duration;
    record.code = code;
    environment_.recorder->record(record);
}

// --- Network path ---

void PacketTunnelProvider::startPathMonitor() {
    // The monitor reports on the state queue; a provider already gone
    // ignores its updates.
    state_.monitor = environment_.makePathMonitor(stateQueue_);
    state_.monitor->start([weak = weak_from_this()](const NetworkPath& path) {
        if (auto self = weak.lock()) self->handlePathUpdate(path);
    });
}

void PacketTunnelProvider::stopPathMonitor() {
    if (state_.monitor) state_.monitor->cancel();
    state_.monitor.reset();
}

void PacketTunnelProvider::handlePathUpdate(const NetworkPath& path) {
    auto& s = state_;
    const auto newClass = path.networkClass();
    const auto oldSignature = std::exchange(s.pathSignature, path.signature());
    const bool changed = oldSignature && *oldSignature != *s.pathSignature;
    if (changed) {
        interruptPendingServiceConnections();
        reportServiceHealth(true);
        s.recoveryStarted = environment_.runtime->clock().uptime();
        sampleStatus(true);
    }
    const auto oldClass = std::exchange(s.networkClass, newClass);
    // The first path after the start only sets the signature and the class.
    if (!changed) return;

    recordPlatformEvent(path.satisfied() ? "network_change" : "network_lost", newClass, 0,
                        oldClass + "_to_" + newClass);
    // A lost network waits for the next satisfied path.
    if (!s.running || !path.satisfied()) return;

    s.selector = NodeSelector{};
    s.rejectedNodes.clear();
    s.quicRetryAfter.clear();
    s.tlsRetryNode.reset();
    s.lastProbeAt.reset();
    host_->setReasserting(!s.startCompletion);
    if (s.ready && s.transport) {
        s.transport->confirmPathAfterNetworkChange(
            [weak = weak_from_this(), queue = stateQueue_, generation = s.generation](bool confirmed) {
                queue.post([weak, generation, confirmed] {
                    if (auto self = weak.lock()) self->finishPathConfirmation(generation, confirmed);
                });
            });
        return;
    }
    connectNextNode();
}

void PacketTunnelProvider::finishPathConfirmation(std::int64_t generation, bool confirmed) {
    auto& s = state_;
    if (!s.running || s.generation != generation) return;
    const double duration = s.recoveryStarted ? environment_.runtime->clock().uptime() - *s.recoveryStarted : 0;
    if (confirmed) {
        host_->setReasserting(false);
        environment_.logger.info(std::string(ProviderLog::pathConfirmed));
        recordPlatformEvent("migration_ok", s.networkClass, duration, "");
        s.recoveryStarted.reset();
        sampleStatus(true);
        return;
    }
    recordPlatformEvent("migration_failed", s.networkClass, duration, "path_recovery_failed");
    sampleStatus(true);
    connectNextNode();
}

// --- Sleep and wake ---

void PacketTunnelProvider::sleep(StopCompletion completion) {
    stateQueue_.post([self = shared_from_this(), completion = std::move(completion)]() mutable {
        self->prepareForSleep(std::move(completion));
    });
}

void PacketTunnelProvider::prepareForSleep(StopCompletion completion) {
    // The data channel is left as it is.
    interruptPendingServiceConnections();
    reportServiceHealth(true);
    recordPlatformEvent("sleep", "", 0, "");
    if (completion) completion();
}

void PacketTunnelProvider::wake() {
    // Only the event; the connection is left to the path monitor and the
    // transport's own liveness.
    stateQueue_.post([self = shared_from_this()] { self->recordPlatformEvent("wake", "", 0, ""); });
}

// --- Stop ---

void PacketTunnelProvider::stop(tunnelhost::TunnelStopReason reason, StopCompletion completion) {
    auto& s = state_;
    const auto reasonValue = std::to_string(static_cast<int>(reason));
    recordPlatformEvent("stop", s.networkClass, 0, "reason_" + reasonValue);
    environment_.logger.notice(std::string(ProviderLog::tunnelStopped) + reasonValue);
    // Empty settings drop the consent copy (the purge then discards what the
    // tunnel's diagnostics hold) and a support report's marker and journal.
    environment_.tunnelRuntime->applySettings(FerrowinRuntime::Settings{}, *environment_.diagnostics);
    endRun();
    if (auto start = std::move(s.startCompletion)) {
        s.startCompletion = nullptr;
        start(OstaError::message(std::string(ProviderText::connectionCancelled)));
    }
    requestSettingsRelease([completion = std::move(completion)] {
        if (completion) completion();
    });
}

}  // namespace qm
