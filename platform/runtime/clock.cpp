/*
 * Reads the system's clocks as seconds in a double, through one stateless object that all callers
 * share.
 */
#include "platform/runtime/clock.hpp"

#include <time.h>

namespace qm {
namespace {

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Whole seconds and nanoseconds are joined: 2 s and 500,000,000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class SystemClock final : public Clock {
public:
    Date now() const override { return Date::fromUnix(readClock(CLOCK_REALTIME)); }
    double uptime() const override { return readClock(CLOCK_MONOTONIC); }
    double continuousTime() const override { return readClock(CLOCK_BOOTTIME); }
};

}  // namespace

std::shared_ptr<const Clock> Clock::system() {
    // Made on the first call; the language makes this initialization happen once even when threads
    // race.
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace qm
