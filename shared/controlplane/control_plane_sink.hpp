#pragma once

// What the control plane reports to the layers above it. The control plane
// knows only this interface; the program (or a test) wires the connection
// state's support report behind it, so the two layers never include each other.

#include <string_view>

namespace qm {

class ControlPlaneSink {
public:
    virtual ~ControlPlaneSink() = default;

    // One event of the support report (stage, node, transport, detail).
    // Never throws; callable from any thread.
    virtual void record(std::string_view stage, std::string_view node, std::string_view transport,
                        std::string_view detail) noexcept = 0;
};

}  // namespace qm
