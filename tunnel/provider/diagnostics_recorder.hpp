#pragma once

// What the tunnel's packet observers need of the opt-in connection
// diagnostics: the consent, one event, one status sample.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "shared/connectionstate/diagnostics_record.hpp"

namespace qm {

// The program's diagnostics as the observers see them. ConnectionDiagnosticsRecorder
// is the one over the service set's ConnectionDiagnostics; tests record into
// memory. Calls come from the provider's state queue, except sampleResources,
// which may come from the transport's queue; every operation returns at once.
class DiagnosticsRecorder {
public:
    using Metrics = std::map<std::string, std::int64_t>;

    virtual ~DiagnosticsRecorder() = default;
    // The user's consent to diagnostics, as loaded now (false when absent).
    virtual bool consentEnabled() const = 0;
    // Journals the event for an open support report and queues it.
    virtual void record(const DiagnosticsRecord& record) = 0;
    // A resource sample of this process with the caller's metrics, paced per
    // reason by the diagnostics service.
    virtual void sampleResources(const std::string& reason, const std::string& network, const std::string& mode,
                                 const std::string& node, const std::string& transport, const Metrics& metrics,
                                 bool urgent) = 0;
};

}  // namespace qm
