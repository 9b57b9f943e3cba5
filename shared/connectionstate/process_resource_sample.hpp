#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/system/process_resources.hpp"

namespace qm {

// A resource sample: named figures of this process, as diagnostics metrics.
//   "process_uptime_ms"  uptime since processStartUptime(), in milliseconds
//   "resident_bytes"     resident memory
//   "footprint_bytes"    proportional set size (the closest Linux figure to a
//                        physical footprint; resident memory where the kernel
//                        does not tell it)
//   "threads"            threads of the process
//   "open_fds"           open descriptors among 0 ..< "fd_scan_limit"
//   "fd_scan_limit"      the smaller of the descriptor table size and 4096
using ResourceMetrics = std::map<std::string, std::int64_t>;

// The system uptime (seconds) at which this process counts as started: fixed
// once, at the first call, which the diagnostics service makes when it is
// created. Safe when several threads race for it.
double processStartUptime();

// A sample of this process now. Callable on any thread.
ResourceMetrics processResourceSample();

// The sample map of measured figures at `uptime` (seconds of system uptime).
ResourceMetrics resourceSampleMetrics(const ProcessResources& resources, double uptime, double startUptime);

}  // namespace qm
