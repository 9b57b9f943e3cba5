/*
 * Turns the process's measured resources and its time since start into a map of named signed
 * integers. processResourceSample gathers the readings and resourceSampleMetrics does the
 * arithmetic on values passed in.
 */
#include "shared/connectionstate/process_resource_sample.hpp"

#include <cmath>
#include <limits>

#include "platform/runtime/clock.hpp"

namespace qm {
namespace {

// A plain cast would turn values above the signed maximum negative; they become that maximum
// instead.
std::int64_t capped(std::uint64_t value) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > largest ? largest : value);
}

}  // namespace

double processStartUptime() {
    // A function-local static is initialised once even under a race.
    static const double start = Clock::system()->uptime();
    return start;
}

ResourceMetrics resourceSampleMetrics(const ProcessResources& resources, double uptime, double startUptime) {
    ResourceMetrics sample;
    // For example, uptime 12.5 and start 10.0 give 2500. The 9.2e18 bound lies just under the
    // largest int64, so the cast cannot overflow.
    const double milliseconds = (uptime - startUptime) * 1000.0;
    // Truncated toward zero; a negative or unmeasurable span counts as 0.
    sample["process_uptime_ms"] =
        std::isfinite(milliseconds) && milliseconds > 0
            ? (milliseconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                      : static_cast<std::int64_t>(milliseconds))
            : 0;
    // A figure that was not measured leaves its key out instead of reporting 0.
    if (resources.residentBytes) sample["resident_bytes"] = capped(*resources.residentBytes);
    if (resources.footprintBytes) sample["footprint_bytes"] = capped(*resources.footprintBytes);
    if (resources.threads) sample["threads"] = capped(*resources.threads);
    sample["open_fds"] = resources.openDescriptors;
    sample["fd_scan_limit"] = resources.descriptorScanLimit;
    return sample;
}

ResourceMetrics processResourceSample() {
    // The start is read first: on the first call this fixes it, and the later reading then cannot
    // precede it.
    const double start = processStartUptime();
    const double now = Clock::system()->uptime();
    return resourceSampleMetrics(ProcessResources::read(), now, start);
}

}  // namespace qm
