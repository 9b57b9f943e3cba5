/*
 * Takes a snapshot of this process's memory, thread and descriptor figures. The memory and thread
 * figures come from text files under /proc/self, parsed by a shared line parser; descriptors are
 * counted by probing each number up to a bounded limit. A figure that cannot be read or parsed
 * stays unset, so callers can tell unknown from zero.
 */
#include "platform/system/process_resources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace qm {
namespace {

std::optional<std::string> readSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

namespace procfs {

// The first line with the name decides: if its number is missing, too large for 64 bits or
// followed by an unknown unit, the answer is nullopt and later lines are not tried. For example,
// "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616.
std::optional<std::uint64_t> fieldValue(std::string_view text, std::string_view name) {
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        // Requiring the colon right after the name keeps "Pss" from matching a line such as
        // "Pss_Anon:".
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;

        std::string_view rest = line.substr(name.size() + 1);
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || end == rest.data()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && (isBlank(rest.back()) || rest.back() == '\r')) rest.remove_suffix(1);
        if (rest.empty()) return value;
        if (rest == "kB") {
            // Above 18014398509481983 the product would wrap around to a small number, so the
            // result stays at the maximum instead.
            if (value > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
            return value * 1024;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace procfs

ProcessResources ProcessResources::read() {
    ProcessResources resources;
    if (auto status = readSmallFile("/proc/self/status")) {
        resources.residentBytes = procfs::fieldValue(*status, "VmRSS");
        resources.threads = procfs::fieldValue(*status, "Threads");
    }
    if (auto rollup = readSmallFile("/proc/self/smaps_rollup")) {
        resources.footprintBytes = procfs::fieldValue(*rollup, "Pss");
    }
    // If the resident size is unset too, the footprint stays unset.
    if (!resources.footprintBytes) resources.footprintBytes = resources.residentBytes;

    const auto tableSize = static_cast<std::int64_t>(getdtablesize());
    // A table size of 1024 is scanned whole, 1048576 is cut to 4096, and a negative one becomes 0.
    // Descriptors at or above the limit are not counted.
    resources.descriptorScanLimit = std::clamp<std::int64_t>(tableSize, 0, maximumScan);
    for (int fd = 0; fd < resources.descriptorScanLimit; ++fd) {
        // F_GETFD changes nothing and fails for a number that is not open. The /proc streams above
        // are closed by now, so they do not add to the count.
        if (fcntl(fd, F_GETFD) != -1) ++resources.openDescriptors;
    }
    return resources;
}

}  // namespace qm
