#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// What the kernel tells about this process's memory, threads and descriptors,
// read from /proc/self. Linux has no "physical footprint" of its own; the
// closest figure is the proportional set size (Pss of smaps_rollup: the pages
// the process maps, shared pages divided among their users). Where the kernel
// has no smaps_rollup, the footprint falls back to the resident size.
struct ProcessResources {
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> footprintBytes;
    std::optional<std::uint64_t> threads;
    std::int64_t openDescriptors = 0;
    std::int64_t descriptorScanLimit = 0;

    // The most descriptors a scan looks at, whatever the process's limit.
    static constexpr std::int64_t maximumScan = 4096;

    static ProcessResources read();
};

namespace procfs {

// The value of a "Name:   1234 kB" line, in bytes ("kB" counts 1024); or the
// bare number of a line without unit ("Threads:  7").
std::optional<std::uint64_t> fieldValue(std::string_view text, std::string_view name);

}  // namespace procfs

}  // namespace qm
