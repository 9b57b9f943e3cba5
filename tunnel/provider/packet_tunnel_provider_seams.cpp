// The provider's steps that belong to later stages of the tunnel: the
// network settings, the data channel and packet flow, catalog pushes, app
// messages and the runtime exchange, path changes, sleep and the ordered
// stop. Each stands here until its stage takes its
// place (then it moves to a file of that stage); most do nothing yet.

#include "tunnel/provider/packet_tunnel_provider.hpp"

#include "platform/core/osta_error.hpp"
#include "tunnel/provider/provider_texts.hpp"

namespace qm {

// --- App messages, sleep and wake ---

void PacketTunnelProvider::handleAppMessage(Bytes, MessageCompletion completion) {
    // Seam: the app's messages are answered once they are understood; until
    // then no message gets a reply.
    if (completion) completion(std::nullopt);
}

void PacketTunnelProvider::sleep(StopCompletion completion) {
    // Seam: nothing to flush before the machine sleeps yet.
    if (completion) completion();
}

void PacketTunnelProvider::wake() {}

// --- Stop ---

void PacketTunnelProvider::stop(tunnelhost::TunnelStopReason, StopCompletion completion) {
    // Seam: the ordered stop (events, the path monitor, the health report)
    // takes this place; this one ends the attempt and the start.
    auto& s = state_;
    cancelProbes();
    stopServiceHealth();
    s.running = false;
    s.ready = false;
    s.generation += 1;
    s.packetReads.epoch += 1;
    s.packetReads.reading = false;
    s.retry.cancel();
    s.retry = Cancelable();
    stopPathMonitor();
    dropTransport();
    s.settingsQueue.clear();
    auto start = std::move(s.startCompletion);
    s.startCompletion = nullptr;
    requestSettingsRelease([start = std::move(start), completion = std::move(completion)] {
        if (start) start(OstaError::message(std::string(ProviderText::connectionCancelled)));
        if (completion) completion();
    });
}

// --- Progress and the browser state (app messages and runtime exchange) ---

void PacketTunnelProvider::setProgress(const std::string& text) {
    // The text also goes to the app's progress item and the runtime reply
    // once app messages are answered.
    progress_ = text;
}
void PacketTunnelProvider::refreshBrowserState(bool) {}

// --- Network settings ---

// The welcome of a checked channel (or a policy revision) queued to apply.
void PacketTunnelProvider::enqueueSettings(const TunnelWelcome&, std::optional<std::uint64_t>, std::int64_t) {}
void PacketTunnelProvider::requestSettingsRelease(std::function<void()> completion) {
    // No settings are applied yet, so they are released at once.
    completion();
}

// --- Data channel and packet flow ---

void PacketTunnelProvider::receivePolicy(const TunnelPolicyUpdate&, std::int64_t) {}
void PacketTunnelProvider::addSentBytes(std::int64_t, std::int64_t) {}
void PacketTunnelProvider::deliverPacket(Bytes, std::int64_t) {}
void PacketTunnelProvider::logTransportDiagnostic(const std::string&) {}

// --- Catalog pushes ---

void PacketTunnelProvider::acceptCatalog(Bytes) {}

// --- Network path ---

void PacketTunnelProvider::startPathMonitor() {}
void PacketTunnelProvider::stopPathMonitor() {}

}  // namespace qm
