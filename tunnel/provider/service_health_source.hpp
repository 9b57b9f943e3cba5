#pragma once

// What the service health monitor reads of the provider it serves.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qm {

// Implemented by the provider; every call comes on the provider's state queue.
class ServiceHealthSource {
public:
    using Metrics = std::map<std::string, std::int64_t>;
    // The five texts that label every service event, in this order: the
    // network class, the mode label, the current node's id ("" without one),
    // the transport label (filled in by the monitor) and the applied
    // welcome's policy version ("" without one).
    using ServiceContext = std::array<std::string, 5>;

    virtual ~ServiceHealthSource() = default;

    virtual bool isRunning() const = 0;
    virtual std::int64_t currentGeneration() const = 0;
    // True when the provider was configured with a reserve URL.
    virtual bool hasReserveURL() const = 0;
    // Fills every entry of `context` but the transport label (index 3). The
    // monitor reuses the same array for every packet, so assigning into it
    // costs no allocation while the texts stay the same.
    virtual void fillServiceContext(ServiceContext& context) const = 0;
    // The provider's ten status metrics ("active_sessions", "ready",
    // "network_callbacks", "reader_pending", "settings_pending",
    // "route_leases", "probes", "retry_pending", "rx_bytes", "tx_bytes").
    virtual Metrics providerMetrics() const = 0;
    // Asks the current transport for its metrics; `completion` runs on the
    // transport's queue. False, and no call, when there is no transport.
    virtual bool requestTransportMetrics(std::function<void(Metrics)> completion) = 0;
    // The browser-state refresh that the one-second tick ends with (unforced).
    virtual void refreshBrowserStateOnTick() = 0;
};

}  // namespace qm
