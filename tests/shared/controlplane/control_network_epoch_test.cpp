#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/runtime/runtime.hpp"
#include "shared/controlplane/control_network_epoch.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

TEST(ControlNetworkEpoch, CountsEveryPathUpdate) {
    Runtime runtime{2};
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    auto monitor = PathMonitor::make(SerialQueue(runtime, std::string(ControlNetworkEpoch::queueLabel)), fds[0]);
    auto epoch = ControlNetworkEpoch::start(monitor);
    EXPECT_EQ(epoch->current(), 0);
    monitor->inject();
    monitor->inject();
    ASSERT_TRUE(test::waitUntil([&] { return epoch->current() == 2; }));
    // A kernel batch counts like an injected one.
    const char message[16] = {16};
    ASSERT_EQ(::send(fds[1], message, sizeof message, 0), 16);
    ASSERT_TRUE(test::waitUntil([&] { return epoch->current() == 3; }));

    // The monitor never keeps the epoch alive, and stops with it.
    std::weak_ptr<ControlNetworkEpoch> weak = epoch;
    epoch.reset();
    EXPECT_TRUE(weak.expired());
    monitor->inject();
    ::close(fds[1]);
}

}  // namespace
}  // namespace qm
