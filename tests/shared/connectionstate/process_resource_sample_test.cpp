/*
 * Checks how measured process figures become named metrics. Most tests pass invented measurements
 * and times to resourceSampleMetrics, so the results are exact; the last one samples the running
 * process and can check only presence and bounds.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/runtime/clock.hpp"
#include "shared/connectionstate/process_resource_sample.hpp"

namespace qm {
namespace {

TEST(ProcessResourceSample, MapsTheMeasuredFigures) {
    ProcessResources measured;
    measured.residentBytes = 4096;
    // The metrics are signed 64-bit. A plain conversion of this maximum would give -1, so the
    // expected value is the largest signed number.
    measured.footprintBytes = std::numeric_limits<std::uint64_t>::max();
    measured.threads = 9;
    measured.openDescriptors = 12;
    measured.descriptorScanLimit = 256;
    // The uptime is 100.0019999 - 40 = 60.0019999 seconds, or 60001.9999 ms. The fraction is cut,
    // not rounded, hence 60001.
    const auto sample = resourceSampleMetrics(measured, 100.0019999, 40);
    const ResourceMetrics expected{{"process_uptime_ms", 60001},
                                   {"resident_bytes", 4096},
                                   {"footprint_bytes", std::numeric_limits<std::int64_t>::max()},
                                   {"threads", 9},
                                   {"open_fds", 12},
                                   {"fd_scan_limit", 256}};
    EXPECT_EQ(sample, expected);
}

// Resident size, footprint and threads are left unset and must have no key at all, so a reader
// does not take them for a measured 0. The uptime and descriptor figures stay, even at 0.
TEST(ProcessResourceSample, LeavesOutWhatCouldNotBeMeasured) {
    ProcessResources measured;
    measured.descriptorScanLimit = 4096;
    // A start later than now (another clock's reading) gives 0, not a negative span.
    const auto sample = resourceSampleMetrics(measured, 10, 20);
    const ResourceMetrics expected{{"process_uptime_ms", 0}, {"open_fds", 0}, {"fd_scan_limit", 4096}};
    EXPECT_EQ(sample, expected);
}

// The start must be the same on every call, or the uptime of successive samples would not be
// comparable. It is compared with the system clock's uptime because both must count on the same
// scale.
TEST(ProcessResourceSample, CountsUptimeFromTheFixedStart) {
    const double start = processStartUptime();
    EXPECT_EQ(processStartUptime(), start);
    EXPECT_LE(start, Clock::system()->uptime());
    const auto sample = processResourceSample();
    for (const char* key : {"process_uptime_ms", "resident_bytes", "footprint_bytes", "threads", "open_fds",
                            "fd_scan_limit"}) {
        EXPECT_TRUE(sample.contains(key)) << key;
    }
    EXPECT_GE(sample.at("process_uptime_ms"), 0);
    EXPECT_GT(sample.at("open_fds"), 0);
}

}  // namespace
}  // namespace qm
