/*
 * Checks that a monitor turns route messages and injected events into updates on its queue, and
 * that it stops when cancelled. Most tests hand it one end of a datagram socket pair and write
 * bare netlink headers into the other, which gives control over what is waiting when the monitor
 * wakes. The last two use real route sockets, one of them inside a network namespace. The handler
 * records updates under a lock, and the test's thread polls that record.
 */
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/path_monitor.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

class PathMonitorTest : public ::testing::Test {
protected:
    Runtime runtime{2};
    SerialQueue queue{runtime, "com.quillmere.api-path"};
    std::mutex mutex;
    std::vector<PathUpdate> updates;

    // The handler keeps `this`, so the fixture must outlive the deliveries. It runs on the queue
    // while the test's thread reads, which is why count() and at() take the same lock.
    PathMonitor::Handler collect() {
        return [this](const PathUpdate& update) {
            EXPECT_TRUE(queue.isCurrent());
            std::lock_guard lock(mutex);
            updates.push_back(update);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
    PathUpdate at(std::size_t i) {
        std::lock_guard lock(mutex);
        return updates.at(i);
    }
};

void sendMessage(int fd, std::initializer_list<std::uint16_t> types) {
    // One datagram holding one route message per type.
    std::vector<char> datagram;
    for (auto type : types) {
        nlmsghdr header{};
        // A header without a payload is enough here, as the tests tell messages apart by type
        // alone. Each takes 16 bytes, so two types make a datagram of 32.
        header.nlmsg_len = NLMSG_LENGTH(0);
        header.nlmsg_type = type;
        const auto* bytes = reinterpret_cast<const char*>(&header);
        datagram.insert(datagram.end(), bytes, bytes + NLMSG_ALIGN(header.nlmsg_len));
    }
    ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
}

TEST_F(PathMonitorTest, InjectedUpdatesArriveOnTheQueueUntilCancelled) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);  // a quiet source
    // The monitor gets fds[0]; from here on the test closes only its own end.
    auto monitor = PathMonitor::make(queue, fds[0]);
    monitor->start(collect());
    monitor->inject();
    ASSERT_TRUE(test::waitUntil([&] { return count() == 1; }));
    EXPECT_TRUE(at(0).injected);
    monitor->cancel();
    monitor->inject();
    // It was queued after the cancellation; a marker behind it shows it ran.
    std::atomic<bool> drained{false};
    queue.post([&] { drained = true; });
    ASSERT_TRUE(test::waitUntil([&] { return drained.load(); }));
    EXPECT_EQ(count(), 1u);
    ::close(fds[1]);
}

TEST_F(PathMonitorTest, EveryBatchReadIsOneUpdate) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    // Waiting before the monitor starts: read in one wake-up, one update.
    sendMessage(fds[1], {RTM_NEWADDR});
    // The two datagrams merge into one update: the address flag comes from the first and the route
    // flag from this one. NLMSG_NOOP sets none of the flags checked below.
    sendMessage(fds[1], {RTM_DELROUTE, NLMSG_NOOP});
    auto monitor = PathMonitor::make(queue, fds[0]);
    monitor->start(collect());
    ASSERT_TRUE(test::waitUntil([&] { return count() == 1; }));
    EXPECT_TRUE(monitor->listening());
    EXPECT_TRUE(at(0).addresses);
    EXPECT_TRUE(at(0).routes);
    EXPECT_FALSE(at(0).links);
    EXPECT_FALSE(at(0).injected);

    sendMessage(fds[1], {RTM_NEWLINK});
    ASSERT_TRUE(test::waitUntil([&] { return count() == 2; }));
    EXPECT_TRUE(at(1).links);
    // Flags do not carry over from the update before, which had this one set.
    EXPECT_FALSE(at(1).addresses);
    ::close(fds[1]);
}

// The kernel's own report, in a network namespace of our own (needs the
// right to make one; skipped elsewhere).
TEST_F(PathMonitorTest, KernelReportsALinkChange) {
    int fd = -1;
    bool isolated = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;  // this thread only
        isolated = true;
        // A netlink socket stays with the namespace it was opened in, so it has to be opened after
        // unshare and in this thread, yet can be read from others later. It must also exist before
        // the link goes up, as earlier changes are not reported to it.
        fd = PathMonitor::openRouteSocket();
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        ::ioctl(control, SIOCGIFFLAGS, &request);
        request.ifr_flags |= IFF_UP;
        ::ioctl(control, SIOCSIFFLAGS, &request);
        ::close(control);
    }).join();
    if (!isolated) GTEST_SKIP() << "no right to make a network namespace";
    ASSERT_GE(fd, 0);
    auto monitor = PathMonitor::make(queue, fd);
    monitor->start(collect());
    // Bringing loopback up can also cause address and route messages, so more than one update may
    // come.
    ASSERT_TRUE(test::waitUntil([&] { return count() >= 1; }));
    EXPECT_TRUE(at(0).links);
    EXPECT_FALSE(at(0).injected);
}

TEST_F(PathMonitorTest, OpensItsOwnRouteSocket) {
    auto monitor = PathMonitor::make(queue);
    monitor->start(collect());
    // Polled, since the state may change only after start() or cancel() has returned.
    ASSERT_TRUE(test::waitUntil([&] { return monitor->listening(); }));
    monitor->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return !monitor->listening(); }));
}

}  // namespace
}  // namespace qm
