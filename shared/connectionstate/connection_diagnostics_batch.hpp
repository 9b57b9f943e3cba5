#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/connection_diagnostics_event.hpp"

namespace qm {

// The body of "v1/diagnostics/batch": the oldest waiting events of one consent
// period. It is coded in the service form with ISO 8601 dates to the
// millisecond (batchCoder()); every other value as in the pending file.
struct ConnectionDiagnostics::Batch {
    std::string id;
    std::string diagnosticID;
    std::int64_t consentVersion = 1;
    std::vector<Event> events;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Batch::id), json::field("diagnosticID", &Batch::diagnosticID),
                          json::field("consentVersion", &Batch::consentVersion),
                          json::field("events", &Batch::events)};
    }

    static json::Coder coder() { return json::Coder::service(json::DateText::milliseconds); }
};

// The service's answer to a batch.
struct ConnectionDiagnostics::Reply {
    bool ok = false;

    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &Reply::ok)}; }
};

}  // namespace qm
