// The provider's service connection health, DNS failure events and status
// samples: what the monitor and the DNS reader need of the provider, and the
// provider's steps that hand work to them.

#include <limits>

#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/browser_state_refresh.hpp"
#include "tunnel/provider/dns_failure_observer.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"
#include "tunnel/provider/service_health_monitor.hpp"

namespace qm {
namespace {

std::int64_t cappedCount(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value, largest));
}

}  // namespace

PacketTunnelProvider::~PacketTunnelProvider() = default;

void PacketTunnelProvider::attachServiceHealth() {
    // The monitor holds the provider weakly, through the part of it it reads.
    const std::shared_ptr<ServiceHealthSource> source(shared_from_this(), static_cast<ServiceHealthSource*>(this));
    serviceHealth_ =
        ServiceHealthMonitor::make(stateQueue_, environment_.runtime->sharedClock(), source, environment_.recorder);
    dnsFailures_ = std::make_unique<DnsFailureObserver>(environment_.recorder);
}

void PacketTunnelProvider::startServiceHealthTimer() { serviceHealth_->startServiceHealthTimer(); }
void PacketTunnelProvider::stopServiceHealth() { serviceHealth_->stopServiceHealth(); }
void PacketTunnelProvider::interruptPendingServiceConnections() { serviceHealth_->interruptPending(); }
void PacketTunnelProvider::reportServiceHealth(bool force) { serviceHealth_->reportServiceHealth(force); }
void PacketTunnelProvider::sampleStatus(bool urgent) { serviceHealth_->sampleStatus(urgent); }
void PacketTunnelProvider::refreshServiceConsent() { serviceHealth_->refreshServiceConsent(); }

void PacketTunnelProvider::observeServicePacket(std::span<const std::uint8_t> packet, bool inbound) {
    serviceHealth_->observeServicePacket(packet, inbound);
}

void PacketTunnelProvider::inspectInboundPacket(std::span<const std::uint8_t> packet) {
    // The consent gate is refreshed with every settings message that brings
    // a consent, so with the consent off a packet costs this one test.
    if (!serviceHealth_->serviceConsent()) return;
    static const std::vector<std::string> noRules;
    const auto& welcome = settings_->appliedWelcome();
    const auto& rules = welcome && welcome->domainRules ? *welcome->domainRules : noRules;
    dnsFailures_->recordDNSFailure(packet, rules, state_.networkClass);
}

void PacketTunnelProvider::setServiceTransport(std::int64_t generation, const std::string& name) {
    serviceHealth_->setServiceTransport(generation, name);
}

std::string PacketTunnelProvider::modeLabel() const {
    // "full" while the settings in force are a full tunnel's: they stay so
    // after the welcome's deadline until the next welcome or policy revision
    // applies the services' routes.
    if (state_.reserveURL) return "reserve";
    if (state_.smartMode) return "smart";
    return settings_->appliedFullTunnel() ? "full" : "services";
}

bool PacketTunnelProvider::isRunning() const { return state_.running; }
std::int64_t PacketTunnelProvider::currentGeneration() const { return state_.generation; }
bool PacketTunnelProvider::hasReserveURL() const { return state_.reserveURL.has_value(); }

void PacketTunnelProvider::fillServiceContext(ServiceContext& context) const {
    context[0] = state_.networkClass;
    context[1] = modeLabel();
    if (state_.currentNode) {
        context[2] = state_.currentNode->id;
    } else {
        context[2].clear();
    }
    if (const auto& welcome = settings_->appliedWelcome()) {
        context[4] = welcome->policyVersion;
    } else {
        context[4].clear();
    }
}

ServiceHealthSource::Metrics PacketTunnelProvider::providerMetrics() const {
    const auto& s = state_;
    return {
        {"active_sessions", s.transport ? 1 : 0},
        {"ready", s.ready ? 1 : 0},
        {"network_callbacks", s.monitor ? 1 : 0},
        {"reader_pending", packets_->packetReads().reading ? 1 : 0},
        {"settings_pending", static_cast<std::int64_t>(settings_->settingsQueue().size()) +
                                 (settings_->applyingSettings() ? 1 : 0) + (settings_->releasingSettings() ? 1 : 0)},
        {"route_leases", static_cast<std::int64_t>(settings_->routeLeases().size())},
        {"probes", static_cast<std::int64_t>(s.probes.size())},
        {"retry_pending", s.retry ? 1 : 0},
        {"rx_bytes", cappedCount(packets_->receivedBytes())},
        {"tx_bytes", cappedCount(packets_->sentBytes())},
    };
}

bool PacketTunnelProvider::requestTransportMetrics(std::function<void(Metrics)> completion) {
    if (!state_.transport) return false;
    state_.transport->metrics(std::move(completion));
    return true;
}

void PacketTunnelProvider::refreshBrowserStateOnTick() { refreshBrowserState(false); }

}  // namespace qm
