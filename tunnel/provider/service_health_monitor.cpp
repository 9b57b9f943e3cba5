/*
 * Turns tunnel packets and provider metrics into diagnostics records, working only while consent
 * is given. Packets enter through observeServicePacket, which updates the counts in
 * serviceHealth_, and a repeating tick later drains those counts into the recorder and takes paced
 * status samples. The counts belong to the labels in serviceContext_, so they have to be reported
 * before those labels are replaced or dropped. The provider is held weakly and locked for each
 * use, so the steps that need it do nothing once it is gone.
 */
#include "tunnel/provider/service_health_monitor.hpp"

#include "tunnel/provider/diagnostics_recorder.hpp"

namespace qm {

std::shared_ptr<ServiceHealthMonitor> ServiceHealthMonitor::make(SerialQueue stateQueue,
                                                                 std::shared_ptr<const Clock> clock,
                                                                 std::weak_ptr<ServiceHealthSource> source,
                                                                 std::shared_ptr<DiagnosticsRecorder> recorder) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because the timer callback is built from weak_from_this().
    return std::shared_ptr<ServiceHealthMonitor>(
        new ServiceHealthMonitor(std::move(stateQueue), std::move(clock), std::move(source), std::move(recorder)));
}

ServiceHealthMonitor::ServiceHealthMonitor(SerialQueue stateQueue, std::shared_ptr<const Clock> clock,
                                           std::weak_ptr<ServiceHealthSource> source,
                                           std::shared_ptr<DiagnosticsRecorder> recorder)
    : stateQueue_(std::move(stateQueue)),
      clock_(std::move(clock)),
      source_(std::move(source)),
      recorder_(std::move(recorder)) {}

ServiceHealthMonitor::~ServiceHealthMonitor() { cancelTimer(); }

void ServiceHealthMonitor::cancelTimer() {
    if (serviceHealthTimer_) serviceHealthTimer_.cancel();
    // The empty handle makes timerRunning() false and lets a second call skip the cancel.
    serviceHealthTimer_ = Cancelable();
}

void ServiceHealthMonitor::startServiceHealthTimer() {
    // Reading consent here lets packets be counted before the first tick, which comes a full
    // interval later.
    refreshServiceConsent();
    cancelTimer();
    serviceHealthTimer_ = stateQueue_.repeating(
        tickInterval, tickInterval,
        [weak = weak_from_this()] {
            // The weak reference keeps a running timer from prolonging the monitor's life.
            if (auto self = weak.lock()) self->serviceHealthTick();
        },
        0);
}

void ServiceHealthMonitor::serviceHealthTick() {
    // Consent comes first, so counts gathered before it was withdrawn are dropped rather than
    // recorded by the report that follows.
    refreshServiceConsent();
    reportServiceHealth(false);
    sampleStatus(false);
    if (auto source = source_.lock()) source->refreshBrowserStateOnTick();
}

void ServiceHealthMonitor::refreshServiceConsent() {
    serviceConsent_ = recorder_->consentEnabled();
    if (serviceConsent_) return;
    // The transport label is kept on purpose: the connection may outlive a consent change, and the
    // label is set only when a transport is confirmed.
    serviceHealth_ = ServiceConnectionHealth();
    hasContext_ = false;
}

std::optional<ServiceHealthMonitor::ServiceContext> ServiceHealthMonitor::serviceContext() const {
    if (!hasContext_) return std::nullopt;
    return serviceContext_;
}

void ServiceHealthMonitor::observeServicePacket(std::span<const std::uint8_t> packet, bool inbound) {
    if (!serviceConsent_) return;
    // The packet tests come before the context: building the context (the
    // mode label reads the applied welcome's deadline) for every packet would
    // cost more than the rest of the packet path. Every outcome is still
    // counted under the context it happened in, because a changed context is
    // noticed before the first packet after the change that counts anything.
    const auto segment = ServiceConnectionHealth::countableSegment(packet, inbound);
    if (!segment || !serviceHealth_.affects(*segment, inbound)) return;
    const auto source = source_.lock();
    if (!source) return;
    source->fillServiceContext(observedContext_);
    // The source leaves index 3 alone, so it must be written before the comparison; otherwise a
    // changed transport would go unnoticed.
    observedContext_[3] = serviceTransport_;
    if (!hasContext_ || observedContext_ != serviceContext_) {
        // Order matters: pending attempts become counts, the counts go out under the old labels,
        // and only then are the labels replaced. With three attempts pending when the network
        // changes, "interrupted" 3 is recorded for the old network. If the current packet is the
        // answer to one of them, apply() then finds no pending attempt and changes nothing. On the
        // first context, the report returns early because hasContext_ is still false.
        interruptPending();
        reportServiceHealth(true);  // still under the old context
        serviceContext_ = observedContext_;
        hasContext_ = true;
    }
    serviceHealth_.apply(*segment, inbound, uptime());
}

void ServiceHealthMonitor::interruptPending() {
    if (serviceHealth_.pending.empty()) return;
    serviceHealth_.count("interrupted", static_cast<std::int64_t>(serviceHealth_.pending.size()));
    serviceHealth_.pending.clear();
}

void ServiceHealthMonitor::reportServiceHealth(bool force) {
    if (!serviceConsent_ || !hasContext_) return;
    // Taking the report empties the counts, so each is recorded once; an unforced call before the
    // report is due yields an empty map and the loop does nothing.
    const auto report = serviceHealth_.takeReport(force, uptime());
    for (const auto& [outcome, n] : report) {
        DiagnosticsRecord record;
        record.kind = std::string(ServiceConnectionHealth::eventKind(outcome));
        record.network = serviceContext_[0];
        record.mode = serviceContext_[1];
        record.node = serviceContext_[2];
        record.transport = serviceContext_[3];
        record.code = "telegram_tcp_" + outcome;
        record.policy = serviceContext_[4];
        record.count = n;
        recorder_->record(record);
    }
}

void ServiceHealthMonitor::setServiceTransport(std::int64_t generation, const std::string& name) {
    const auto source = source_.lock();
    if (!source || !source->isRunning() || source->currentGeneration() != generation) return;
    // The reserve URL takes precedence over the name, so even "quic-datagram" is labelled "wss"
    // when one is configured.
    if (source->hasReserveURL()) {
        serviceTransport_ = "wss";
    } else if (name == "quic-datagram") {
        serviceTransport_ = "quic";
    } else {
        serviceTransport_ = "tls";
    }
}

void ServiceHealthMonitor::clearServiceTransport() { serviceTransport_.clear(); }

void ServiceHealthMonitor::stopServiceHealth() {
    // The report needs the context and the counts, so both are cleared only after it; clearing
    // hasContext_ first would make it return without recording.
    interruptPending();
    reportServiceHealth(true);
    cancelTimer();
    serviceHealth_ = ServiceConnectionHealth();
    hasContext_ = false;
}

void ServiceHealthMonitor::sampleStatus(bool urgent) {
    if (!serviceConsent_) return;
    const auto source = source_.lock();
    if (!source) return;
    const double now = uptime();
    const double elapsed = now - resourceSampleAt_;
    // Both intervals measure from the same last sample: an urgent one at uptime 100 allows another
    // urgent one at 110 and puts off the ordinary one to 160. The initial -60 lets the first
    // sample through even at uptime 0.
    if (!(elapsed >= (urgent ? urgentStatusInterval : statusInterval))) return;
    resourceSampleAt_ = now;

    ServiceContext context;
    source->fillServiceContext(context);
    auto metrics = source->providerMetrics();
    // The values the sample is labelled with are the ones of this moment,
    // whenever the transport answers.
    auto submit = [recorder = recorder_, network = context[0], mode = context[1], node = context[2],
                   transport = serviceTransport_, urgent](const ServiceHealthSource::Metrics& metrics) {
        recorder->sampleResources("tunnel", network, mode, node, transport, metrics, urgent);
    };
    const bool asked = source->requestTransportMetrics(
        [submit, metrics](ServiceHealthSource::Metrics transportMetrics) mutable {
            // insert() keeps existing keys, so the transport's value wins where both maps use the
            // same name.
            transportMetrics.insert(metrics.begin(), metrics.end());
            submit(transportMetrics);
        });
    // When no transport was asked the completion never runs, so the provider's metrics are
    // submitted alone.
    if (!asked) submit(metrics);
}

}  // namespace qm
