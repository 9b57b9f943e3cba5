/*
 * Passes the observers' events and samples on to a shared ConnectionDiagnostics service, unpacking
 * each record into separate arguments. The service pointer may be null, so every method tests it
 * before use.
 */
#include "tunnel/provider/connection_diagnostics_recorder.hpp"

#include "shared/connectionstate/connection_diagnostics.hpp"

namespace qm {

ConnectionDiagnosticsRecorder::ConnectionDiagnosticsRecorder(std::shared_ptr<ConnectionDiagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

// Loaded on each call and not cached here, so callers need not be told when the consent changes.
bool ConnectionDiagnosticsRecorder::consentEnabled() const {
    return diagnostics_ && ConnectionDiagnostics::isOn(diagnostics_->loadConsent());
}

void ConnectionDiagnosticsRecorder::record(const DiagnosticsRecord& record) {
    if (!diagnostics_) return;
    // The fields are passed one by one, so a field added to DiagnosticsRecord goes no further
    // until it is added here too.
    diagnostics_->record(record.kind, record.network, record.mode, record.duration, record.node, record.transport,
                         record.code, record.policy, record.domain, record.covered, record.count, record.metrics);
}

void ConnectionDiagnosticsRecorder::sampleResources(const std::string& reason, const std::string& network,
                                                    const std::string& mode, const std::string& node,
                                                    const std::string& transport, const Metrics& metrics,
                                                    bool urgent) {
    if (!diagnostics_) return;
    diagnostics_->sampleResources(reason, network, mode, node, transport, metrics, urgent);
}

}  // namespace qm
