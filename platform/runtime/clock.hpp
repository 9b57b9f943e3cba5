#pragma once

#include <memory>

#include "platform/core/date.hpp"

namespace qm {

// The three clocks of the system. Wall time is for dates that are stored or
// shown; uptime (which stops while the machine sleeps) paces timers, snapshots
// and samples; continuous time counts the sleep too.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    virtual double uptime() const = 0;
    virtual double continuousTime() const = 0;

    // The machine's clocks. Shared, never destroyed.
    static std::shared_ptr<const Clock> system();
};

}  // namespace qm
