// What one local client can hold of the root daemon: connections, time,
// replies it does not read, unfinished messages, and a process out of
// descriptors. Memory is measured as the test process's resident size (the
// daemon runs in it), before and after, in builds without sanitizers.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/sanitizers.hpp"
#include "tests/tunnel/daemon/ferrowin_fixture.hpp"
#include "tests/tunnel/daemon/raw_ferrowin_client.hpp"

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;
using tunnelhost::HostErrorCode;
using S = TunnelStatus;

constexpr uid_t otherUid = 65534;
constexpr std::size_t MiB = 1024 * 1024;

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident size seen over `window`, for work that settles on
// other threads.
std::size_t peakResidentOver(std::chrono::milliseconds window) {
    std::size_t peak = residentBytes();
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        peak = std::max(peak, residentBytes());
    }
    return peak;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Whether a log line holds `part`.
bool logged(const CapturingLogSink& logs, const std::string& part) {
    for (const auto& message : logs.messages()) {
        if (message.find(part) != std::string::npos) return true;
    }
    return false;
}

std::int64_t refusalCode(const std::optional<Json>& message) {
    if (!message || message->value("event", "") != "refused") return 0;
    return (*message)["error"]["code"].get<std::int64_t>();
}

constexpr auto tooMany = static_cast<std::int64_t>(HostErrorCode::tooManyConnections);

// The process's descriptors made scarce for a while: the soft limit just
// above what is open, or every free one taken.
class ScarceDescriptors {
public:
    explicit ScarceDescriptors(int headroom) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + headroom);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~ScarceDescriptors() {
        release();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void takeTheRest() {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

class FerrowinLimitsTest : public FerrowinTest {
protected:
    static FerrowinServer::Limits fewConnections() {
        FerrowinServer::Limits limits;
        limits.connectionsPerUser = 4;
        return limits;
    }
    FerrowinLimitsTest() : FerrowinTest(nullptr, fewConnections()) {}
};

TEST_F(FerrowinLimitsTest, AUsersConnectionsPastItsShareAreTurnedAwaySayingWhy) {
    std::vector<std::unique_ptr<RawFerrowinClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawFerrowinClient>(ferrowin_->socketPath().string()));
        auto hello = held.back()->call(Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}});
        ASSERT_TRUE(hello && (*hello)["ok"] == true) << i;
    }
    RawFerrowinClient fifth(ferrowin_->socketPath().string());
    EXPECT_EQ(refusalCode(fifth.receive()), tooMany);
    EXPECT_TRUE(fifth.closedByPeer());
    EXPECT_TRUE(logged(ferrowin_->logs(), "turned away: " + hostError(HostErrorCode::tooManyConnections).text()));
    // The real client says so too, and gets in once a place is free.
    EXPECT_TRUE(isHostError(refusal(client_->loadAllFromPreferences()), HostErrorCode::tooManyConnections));
    held.pop_back();
    EXPECT_TRUE(waitUntil([&] {
        try {
            run(client_->loadAllFromPreferences());
            return true;
        } catch (const Error&) {
            return false;
        }
    }));
}

TEST_F(FerrowinTest, AFloodByAnotherUserLeavesTheOwnerInControlOfItsTunnel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    // As with the usual 1,024 descriptors, the daemon could not hold the
    // flood without running out.
    ScarceDescriptors scarce(400);

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::string socket = ferrowin_->socketPath().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        own.rlim_cur = own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &own);
        if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0) ::_exit(2);
        std::vector<std::unique_ptr<RawFerrowinClient>> flood;
        for (int i = 0; i < 1200; ++i) flood.push_back(std::make_unique<RawFerrowinClient>(socket));
        // The last ones were turned away with the protocol's refusal.
        const std::uint8_t outcome = refusalCode(flood.back()->receive()) == tooMany ? 0 : 1;
        if (::write(report[1], &outcome, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::uint8_t outcome = 9;
    const bool reported = ::read(report[0], &outcome, 1) == 1;
    ::close(report[0]);

    // The owner, on a connection of its own opened now, stops its tunnel.
    const auto began = std::chrono::steady_clock::now();
    std::optional<Error> failure;
    try {
        auto owner = newClient();
        run(owner->stopVPNTunnel(id));
    } catch (const Error& error) {
        failure = error;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_TRUE(reported);
    EXPECT_EQ(outcome, 0) << "the flood's last connections were not refused";
    EXPECT_FALSE(failure) << failure->text();
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(record_.waitFor(id, {S::connecting, S::connected, S::disconnecting, S::disconnected}));
    EXPECT_TRUE(logged(ferrowin_->logs(), "Client uid=" + std::to_string(otherUid) + " turned away"));
}

TEST_F(FerrowinTest, AcceptingWaitsInsteadOfSpinningWhileDescriptorsRunOut) {
    RawFerrowinClient waiting(ferrowin_->socketPath().string(), true);
    double spent = 0;
    {
        ScarceDescriptors scarce(16);
        scarce.takeTheRest();
        ASSERT_TRUE(waiting.connect());
        ASSERT_TRUE(waitUntil([&] { return logged(ferrowin_->logs(), "Cannot accept clients"); }));
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        spent = cpuSeconds() - before;
    }
    // A loop that retried at once would have kept a core busy all along.
    EXPECT_LT(spent, 0.1);
    // Once descriptors are free again the waiting client is served.
    auto hello = waiting.call(Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}});
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["ok"], true);
    EXPECT_TRUE(logged(ferrowin_->logs(), "Accepting clients again"));
}

class FerrowinDeadlineTest : public FerrowinTest {
protected:
    FerrowinDeadlineTest() : FerrowinTest(std::make_shared<VirtualTime>()) {}
};

TEST_F(FerrowinDeadlineTest, AMessageBegunMustBeFinishedInTime) {
    const double limit = FerrowinServer::Limits{}.messageSeconds;
    const Bytes hello = tunnelhost::encodeMessage(Json{{"id", 1}, {"op", "hello"}, {"version", tunnelhost::protocolVersion}});
    const Bytes firstHalf(hello.begin(), hello.begin() + 10);
    const Bytes secondHalf(hello.begin() + 10, hello.end());

    RawFerrowinClient idle(ferrowin_->socketPath().string());
    ASSERT_TRUE(idle.call(Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}}));
    RawFerrowinClient stalled(ferrowin_->socketPath().string());
    RawFerrowinClient slow(ferrowin_->socketPath().string());
    const auto timers = time_->pendingTimers();
    ASSERT_TRUE(stalled.sendBytes(firstHalf));
    ASSERT_TRUE(slow.sendBytes(firstHalf));
    ASSERT_TRUE(waitUntil([&] { return time_->pendingTimers() == timers + 2; }));

    time_->advance(limit - 0.5);
    // Finishing in time is fine.
    ASSERT_TRUE(slow.sendBytes(secondHalf));
    auto answer = slow.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_TRUE(stalled.openAndQuiet());

    time_->advance(1);
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_TRUE(logged(ferrowin_->logs(), "did not finish its message in time"));
    // A connection that holds no unfinished message may stay as long as it likes.
    time_->advance(600);
    EXPECT_TRUE(idle.call(Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}}));
    EXPECT_TRUE(slow.call(Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}}));
}

TEST_F(FerrowinTest, RepliesAClientDoesNotReadStayBoundedAndAllArriveOnceItReads) {
    // A large configuration: each "load" answers with about 550 KB.
    auto large = configuration();
    large.protocolConfiguration->providerConfiguration = PropertyList{{"catalog", Bytes(400'000, 0x5a)}};
    const auto id = run(client_->saveToPreferences(large)).identifier;
    run(client_->fetchStatus(id));

    constexpr int requests = 100;
    RawFerrowinClient greedy(ferrowin_->socketPath().string());
    Bytes batch;
    for (int i = 0; i < requests; ++i) {
        const Bytes one = tunnelhost::encodeMessage(Json{{"id", i + 1}, {"op", "load"}, {"identifier", id}});
        batch.insert(batch.end(), one.begin(), one.end());
    }
    const std::size_t before = residentBytes();
    ASSERT_TRUE(greedy.sendBytes(batch));
    // Everything the daemon read of them has been handled once another
    // client's request, queued behind, is answered.
    run(client_->fetchStatus(id));
    const std::size_t after = peakResidentOver(std::chrono::milliseconds(300));
    // Unread, the replies would hold about 55 MB.
    RecordProperty("residentBeforeKiB", static_cast<int>(before / 1024));
    RecordProperty("residentAfterKiB", static_cast<int>(after / 1024));
    if (!underSanitizer()) {
        EXPECT_LT(after - std::min(after, before), 24 * MiB) << "grew from " << before / MiB << " MiB to " << after / MiB;
    }

    // Read as text: each reply begins with its id and outcome.
    for (int i = 0; i < requests; ++i) {
        const auto reply = greedy.receiveText();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->find("{\"id\":" + std::to_string(i + 1) + ",\"ok\":true,"), 0u) << reply->substr(0, 40);
    }
}

TEST_F(FerrowinTest, UnfinishedMessagesOfOneUserHoldBoundedMemory) {
    // Each connection begins a message of the largest size and never ends it.
    const auto size = static_cast<std::uint32_t>(tunnelhost::maxMessageSize);
    Bytes opening{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                  static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    opening.resize(4 + size - 1, '{');
    const std::size_t before = residentBytes();
    std::vector<std::unique_ptr<RawFerrowinClient>> clients;
    int refused = 0;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<RawFerrowinClient>(ferrowin_->socketPath().string()));
        if (!clients.back()->sendBytes(opening)) ++refused;
    }
    const std::size_t after = peakResidentOver(std::chrono::milliseconds(300));
    // Held whole, they would take 32 MiB.
    RecordProperty("residentBeforeKiB", static_cast<int>(before / 1024));
    RecordProperty("residentAfterKiB", static_cast<int>(after / 1024));
    if (!underSanitizer()) {
        EXPECT_LT(after - std::min(after, before), 16 * MiB) << "grew from " << before / MiB << " MiB to " << after / MiB;
    }
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(logged(ferrowin_->logs(), "refused: " + hostError(HostErrorCode::messageTooLarge).text()));
    // The user's other requests still work once those connections are gone.
    clients.clear();
    EXPECT_TRUE(waitUntil([&] {
        try {
            run(client_->loadAllFromPreferences());
            return true;
        } catch (const Error&) {
            return false;
        }
    }));
}

}  // namespace
}  // namespace qm::test
