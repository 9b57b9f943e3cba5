// The system resolver's pool: lookups that the DNS does not answer take a
// bounded number of threads, and past its bound a lookup fails at once.
#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/net/system_site_resolver.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A lookup that blocks until released, as getaddrinfo does while the DNS
// stays silent.
class SilentDns {
public:
    SiteResolution lookup(const std::string&) {
        std::unique_lock lock(mutex_);
        peak_ = std::max(peak_, ++running_);
        released_.wait(lock, [this] { return open_; });
        --running_;
        SiteResolution answer;
        answer.addresses.push_back(*SocketAddress::fromNumeric("192.0.2.1"));
        return answer;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    std::size_t running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    std::size_t running_ = 0;
    std::size_t peak_ = 0;
};

TEST(SystemSiteResolver, AFloodOfUnansweredLookupsTakesFewThreadsAndFailsPastItsBound) {
    auto dns = std::make_shared<SilentDns>();
    const SystemSiteResolver::Limits limits;
    SystemSiteResolver resolver(limits, [dns](const std::string& host) { return dns->lookup(host); });
    // A first thread lets whatever the runtime starts beside it (the thread
    // sanitizer's helper thread) exist before the count the bound is set on.
    std::thread([] {}).join();
    const std::size_t threadsBefore = threadsOfThisProcess();

    constexpr int lookups = 2000;
    std::atomic<int> answered{0};
    std::atomic<int> refusedAtOnce{0};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < lookups; ++i) {
        resolver.resolve("silent" + std::to_string(i) + ".example", [&, caller](SiteResolution resolution) {
            if (resolution.status == EAI_AGAIN && std::this_thread::get_id() == caller) {
                ++refusedAtOnce;
            } else if (resolution.status == 0) {
                ++answered;
            }
        });
    }
    ASSERT_TRUE(test::waitUntil([&] { return dns->running() == limits.threads; }));
    const std::size_t threadsDuring = threadsOfThisProcess();
    EXPECT_LE(threadsDuring, threadsBefore + limits.threads);
    EXPECT_EQ(refusedAtOnce.load(), lookups - static_cast<int>(limits.lookups));

    // The DNS answers: every lookup held is answered, and the threads end.
    dns->release();
    EXPECT_TRUE(test::waitUntil([&] { return answered.load() == static_cast<int>(limits.lookups); }));
    EXPECT_EQ(dns->peak(), limits.threads);
    EXPECT_TRUE(test::waitUntil([&] { return threadsOfThisProcess() == threadsBefore; }));
    ::testing::Test::RecordProperty("threadsBefore", static_cast<int>(threadsBefore));
    ::testing::Test::RecordProperty("threadsDuring", static_cast<int>(threadsDuring));

    // With room again, new lookups are taken.
    std::atomic<bool> later{false};
    resolver.resolve("later.example", [&](SiteResolution resolution) { later = resolution.status == 0; });
    EXPECT_TRUE(test::waitUntil([&] { return later.load(); }));
}

}  // namespace
}  // namespace qm
