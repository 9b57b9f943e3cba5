// The provider's steps that belong to later stages of the tunnel: the
// network settings and the data channel and packet flow. Each stands here
// until its stage takes its
// place (then it moves to a file of that stage); most do nothing yet.

#include "tunnel/provider/packet_tunnel_provider.hpp"

namespace qm {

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

}  // namespace qm
