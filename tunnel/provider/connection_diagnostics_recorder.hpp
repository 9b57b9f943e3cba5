#pragma once

// The observers' diagnostics over the program's ConnectionDiagnostics service.

#include <memory>

#include "tunnel/provider/diagnostics_recorder.hpp"

namespace qm {

class ConnectionDiagnostics;

class ConnectionDiagnosticsRecorder final : public DiagnosticsRecorder {
public:
    // Without a diagnostics service the consent counts as off and nothing is recorded.
    explicit ConnectionDiagnosticsRecorder(std::shared_ptr<ConnectionDiagnostics> diagnostics);

    bool consentEnabled() const override;
    void record(const DiagnosticsRecord& record) override;
    void sampleResources(const std::string& reason, const std::string& network, const std::string& mode,
                         const std::string& node, const std::string& transport, const Metrics& metrics,
                         bool urgent) override;

private:
    std::shared_ptr<ConnectionDiagnostics> diagnostics_;
};

}  // namespace qm
