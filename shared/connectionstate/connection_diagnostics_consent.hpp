#pragma once

#include <string>
#include <tuple>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"

namespace qm {

// The user's choice about diagnostics. Stored as platform-form JSON (dates as
// seconds since 2001) in the secure-store item "consent-v1" of service
// "QuillmereOptionalDiagnostics", and carried to the tunnel inside the runtime
// settings. Every time it is set it gets a new `id`, which names one consent
// period: pending events and upload batches carry it as their diagnosticID.
struct ConnectionDiagnostics::Consent {
    bool enabled = false;
    std::string id;
    Date since;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("enabled", &Consent::enabled), json::field("id", &Consent::id),
                          json::field("since", &Consent::since)};
    }
    bool operator==(const Consent&) const = default;
};

}  // namespace qm
