#pragma once

// The support report behind the control plane's sink: what the control plane
// records lands in this program's support journal.

#include <memory>
#include <utility>

#include "platform/runtime/clock.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/controlplane/control_plane_sink.hpp"

namespace qm {

class SupportReportSink final : public ControlPlaneSink {
public:
    // Times the events by `clock` (the program's).
    explicit SupportReportSink(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

    void record(std::string_view stage, std::string_view node, std::string_view transport,
                std::string_view detail) noexcept override {
        SupportConnectionReport::record(*clock_, stage, node, transport, detail);
    }

private:
    std::shared_ptr<const Clock> clock_;
};

}  // namespace qm
