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
    // Keeps the events in `store` (the program's), timed by `clock` (the
    // program's).
    SupportReportSink(SharedSecureStore store, std::shared_ptr<const Clock> clock)
        : store_(std::move(store)), clock_(std::move(clock)) {}

    void record(std::string_view stage, std::string_view node, std::string_view transport,
                std::string_view detail) noexcept override {
        SupportConnectionReport::record(store_, *clock_, stage, node, transport, detail);
    }

    const SharedSecureStore& store() const noexcept { return store_; }
    const Clock& clock() const noexcept { return *clock_; }

private:
    SharedSecureStore store_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace qm
