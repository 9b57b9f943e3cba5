/*
 * Checks the figures a process reports about itself and its host. Parsers are fed fixed text, so
 * units and malformed fields are tested exactly, while live samples are compared with each other
 * or with a limit the test sets. The live tests change state of the whole process, such as
 * threads, descriptors and the descriptor limit, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/system/host_info.hpp"
#include "platform/system/process_resources.hpp"

namespace qm {
namespace {

TEST(ProcessResources, ReadsProcFieldsInBytes) {
    const std::string status =
        "Name:\tprocess_test\nVmPeak:\t  20000 kB\nVmRSS:\t    1536 kB\nThreads:\t7\nVmRSSX:\t1 kB\n";
    // 1536 kB comes back as 1536 * 1024 = 1572864 bytes, while Threads carries no unit and is
    // returned as it stands.
    EXPECT_EQ(procfs::fieldValue(status, "VmRSS"), 1536u * 1024);
    EXPECT_EQ(procfs::fieldValue(status, "Threads"), 7u);
    // A name must match whole, up to its colon.
    EXPECT_EQ(procfs::fieldValue(status, "VmRS"), std::nullopt);
    EXPECT_EQ(procfs::fieldValue(status, "VmSwap"), std::nullopt);
    // A value that is not a number, or has a unit other than kB, gives nothing instead of a
    // wrongly scaled count.
    EXPECT_EQ(procfs::fieldValue("Pss:  x kB\n", "Pss"), std::nullopt);
    EXPECT_EQ(procfs::fieldValue("Pss:  12 MB\n", "Pss"), std::nullopt);
    // The rollup's first line is an address range, not a field.
    const std::string rollup = "00400000-7ffd1000 ---p 00000000 00:00 0    [rollup]\nRss:  900 kB\nPss:  612 kB\n";
    EXPECT_EQ(procfs::fieldValue(rollup, "Pss"), 612u * 1024);
}

TEST(ProcessResources, MeasuresThisProcess) {
    // A first thread lets whatever the runtime starts beside it (a sanitizer's
    // helper thread) exist before the first sample.
    std::thread([] {}).join();
    const auto before = ProcessResources::read();
    ASSERT_TRUE(before.residentBytes);
    ASSERT_TRUE(before.footprintBytes);
    EXPECT_GT(*before.residentBytes, 0u);
    EXPECT_GT(*before.footprintBytes, 0u);
    ASSERT_TRUE(before.threads);

    // Another thread and another descriptor show in the next sample.
    bool stop = false;
    // The worker spins until told to stop, so it is sure to exist while the second sample is
    // taken.
    std::thread worker([&] {
        while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    });
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto after = ProcessResources::read();
    // Set only after the sample, or the worker could be gone before it is counted. The flag is a
    // plain bool, so this release store and the worker's acquire load keep the access free of a
    // data race.
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    worker.join();
    close(fd);

    EXPECT_EQ(*after.threads, *before.threads + 1);
    EXPECT_EQ(after.openDescriptors, before.openDescriptors + 1);
    EXPECT_GE(after.openDescriptors, 3);
}

// The scan stops at the smaller of the descriptor table and 4096.
TEST(ProcessResources, DescriptorScanFollowsTheTableSizeUpTo4096) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    struct Restore {
        rlimit limit;
        // Runs on every return from the test, a failed ASSERT or the skip below included; the
        // limit belongs to the whole process, so later tests would inherit it.
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{original};

    // Only the soft limit is changed, because an unprivileged process cannot raise a lowered hard
    // limit again.
    rlimit small = original;
    small.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    auto sample = ProcessResources::read();
    EXPECT_EQ(sample.descriptorScanLimit, 256);
    EXPECT_LE(sample.openDescriptors, 256);

    // A soft limit cannot exceed the hard one, so the 10240 needed to show the cap at 4096 may be
    // out of reach.
    if (original.rlim_max < 10240) GTEST_SKIP() << "hard descriptor limit below 10240";
    rlimit large = original;
    large.rlim_cur = 10240;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &large), 0);
    sample = ProcessResources::read();
    EXPECT_EQ(sample.descriptorScanLimit, 4096);
}

TEST(HostInfo, PrettyNameFromOsRelease) {
    EXPECT_EQ(HostInfo::prettyNameFromOsRelease("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                                                "(bookworm)\"\nID=debian\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(HostInfo::prettyNameFromOsRelease("PRETTY_NAME=Plain\n"), "Plain");
    EXPECT_EQ(HostInfo::prettyNameFromOsRelease("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
    // Without a PRETTY_NAME line the answer is empty; NAME is not used in its place.
    EXPECT_EQ(HostInfo::prettyNameFromOsRelease("NAME=x\n"), "");
}

TEST(HostInfo, DescribesThisMachine) {
    EXPECT_FALSE(HostInfo::operatingSystemVersionString().empty());
    const auto model = HostInfo::hardwareModel();
    // The model may be empty, but must not carry a line end or NUL left over from its source.
    EXPECT_EQ(model.find('\n'), std::string::npos);
    EXPECT_EQ(model.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace qm
