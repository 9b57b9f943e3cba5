#pragma once

// The provider's service connection health and status sampling: the consent
// gate, the one-second tick, the per-packet observation with its service
// context, the paced reports and the status samples.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "tunnel/provider/service_connection_health.hpp"
#include "tunnel/provider/service_health_source.hpp"

namespace qm {

class DiagnosticsRecorder;

// Owned by the provider; every operation runs on the provider's state queue
// (the one the monitor is made with), so its fields need no lock. Only the
// transport's metrics answer runs elsewhere, and it touches nothing here.
//
// Without the user's consent nothing is tracked, reported or sampled: the
// gate runs at the start, every second and whenever the provider is told the
// settings changed, and a revoked consent drops the state without a word.
class ServiceHealthMonitor : public std::enable_shared_from_this<ServiceHealthMonitor> {
public:
    using ServiceContext = ServiceHealthSource::ServiceContext;

    static constexpr double tickInterval = 1.0;
    static constexpr double statusInterval = 60.0;
    static constexpr double urgentStatusInterval = 10.0;

    static std::shared_ptr<ServiceHealthMonitor> make(SerialQueue stateQueue, std::shared_ptr<const Clock> clock,
                                                      std::weak_ptr<ServiceHealthSource> source,
                                                      std::shared_ptr<DiagnosticsRecorder> recorder);
    ~ServiceHealthMonitor();
    ServiceHealthMonitor(const ServiceHealthMonitor&) = delete;
    ServiceHealthMonitor& operator=(const ServiceHealthMonitor&) = delete;

    // Runs the consent gate and (re)starts the one-second tick.
    void startServiceHealthTimer();
    // The tick: consent gate, unforced report, unurgent sample, browser state.
    void serviceHealthTick();
    // The consent gate.
    void refreshServiceConsent();
    // Every packet the provider passes while running and ready: the device's
    // before it is sent (inbound false), the node's before it is written
    // (inbound true). Packets that change nothing (nearly all) cost a few
    // tests and leave the context alone; one that counts an outcome first
    // compares the context and, when it changed, counts the pending attempts
    // as interrupted and reports them under the old one.
    void observeServicePacket(std::span<const std::uint8_t> packet, bool inbound);
    // Records one event per outcome counted since the last report, at most
    // once a minute unless forced; attempts 15 s old are timed out either way.
    void reportServiceHealth(bool force);
    // Counts the pending attempts as "interrupted" and forgets them (a network
    // change, sleep, a new connection attempt, an interruption).
    void interruptPending();
    // The confirmed data channel's transport, named by the transport itself;
    // ignored unless the provider runs and `generation` is its current one.
    void setServiceTransport(std::int64_t generation, const std::string& name);
    // A new connection attempt starts: no transport label until it confirms.
    void clearServiceTransport();
    // Both stop paths: interrupted attempts, a forced report, the tick
    // cancelled, health and context emptied.
    void stopServiceHealth();
    // A status sample of the provider and its transport, at most once a
    // minute (ten seconds apart when urgent).
    void sampleStatus(bool urgent);

    bool serviceConsent() const noexcept { return serviceConsent_; }
    const ServiceConnectionHealth& serviceHealth() const noexcept { return serviceHealth_; }
    // The context of the events; none until the first packet after consent
    // that counts an outcome.
    std::optional<ServiceContext> serviceContext() const;
    const std::string& serviceTransport() const noexcept { return serviceTransport_; }
    bool timerRunning() const noexcept { return static_cast<bool>(serviceHealthTimer_); }

private:
    ServiceHealthMonitor(SerialQueue stateQueue, std::shared_ptr<const Clock> clock,
                         std::weak_ptr<ServiceHealthSource> source, std::shared_ptr<DiagnosticsRecorder> recorder);

    double uptime() const { return clock_->uptime(); }
    void cancelTimer();

    SerialQueue stateQueue_;
    std::shared_ptr<const Clock> clock_;
    std::weak_ptr<ServiceHealthSource> source_;
    std::shared_ptr<DiagnosticsRecorder> recorder_;

    ServiceConnectionHealth serviceHealth_;
    Cancelable serviceHealthTimer_;
    bool serviceConsent_ = false;
    std::string serviceTransport_;
    bool hasContext_ = false;
    ServiceContext serviceContext_;
    ServiceContext observedContext_;  // reused by every packet
    double resourceSampleAt_ = -60.0;
};

}  // namespace qm
