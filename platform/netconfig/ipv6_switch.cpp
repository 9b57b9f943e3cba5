#include "platform/netconfig/ipv6_switch.hpp"

#include <fstream>
#include <system_error>

namespace qm {

namespace {

// A device whose switch cannot be read counts as having IPv6: guessing
// "off" could route its traffic around the tunnel.
bool disabled(const std::filesystem::path& device) {
    std::ifstream file(device / "disable_ipv6");
    int value = 0;
    return file >> value && value != 0;
}

}  // namespace

bool ipv6SwitchedOff(const std::filesystem::path& confRoot, const std::string& tunnelDevice) {
    std::error_code error;
    if (!std::filesystem::exists(confRoot, error)) return !error;
    if (!disabled(confRoot / tunnelDevice)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(confRoot, error)) {
        const auto name = entry.path().filename().string();
        if (name == "all" || name == "default" || name == "lo" || name == tunnelDevice) continue;
        if (!disabled(entry.path())) return false;
    }
    return !error;
}

}  // namespace qm
