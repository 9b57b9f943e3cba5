// Whether the machine runs without IPv6, read from a folder laid out like
// the kernel's per-device IPv6 switches.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/netconfig/ipv6_switch.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

TEST(Ipv6Switch, OffOnlyWhenNoDeviceButLoopbackCanCarryIpv6) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> switches;  // device -> disable_ipv6 ("" = no file)
        bool off;
    };
    const Case cases[] = {
        {"the device has IPv6", {{"qmtun0", "0"}, {"eth0", "1"}}, false},
        {"another device has IPv6", {{"qmtun0", "1"}, {"eth0", "0"}, {"wlan0", "1"}}, false},
        {"every device is off, loopback and the defaults are not",
         {{"qmtun0", "1"}, {"eth0", "1"}, {"lo", "0"}, {"all", "0"}, {"default", "0"}},
         true},
        {"an unreadable switch counts as on", {{"qmtun0", "1"}, {"eth0", ""}}, false},
        {"the device's own switch unreadable", {{"eth0", "1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        for (const auto& [device, value] : c.switches) {
            std::filesystem::create_directories(dir.path() / device);
            if (!value.empty()) std::ofstream(dir.path() / device / "disable_ipv6") << value << "\n";
        }
        EXPECT_EQ(ipv6SwitchedOff(dir.path(), "qmtun0"), c.off);
    }
    // A kernel without IPv6 has no such folder at all.
    test::TempDir dir;
    EXPECT_TRUE(ipv6SwitchedOff(dir.path() / "absent", "qmtun0"));
}

}  // namespace
}  // namespace qm
