// lanternfly-host under a flood of "inspect" requests while the DNS stays
// silent: the host runs in a network and mount namespace of its own whose
// only name server takes queries and never answers. The lookups take a few
// threads; past the resolver's bound a request is answered at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/browserbridge/site_inspection.hpp"
#include "platform/core/json_codec.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

using Json = json::Json;

// The header is the body's size in four bytes, lowest first, and each cast keeps only the low
// eight bits of the shifted value.
std::string frame(const std::string& body) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(body.size() >> (8 * i)));
    return bytes + body;
}

// Linux lists one directory under /proc/<pid>/task for each thread. If the process is gone, the
// error code takes the failure and the count is 0.
std::size_t threadsOf(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ++count;
    }
    return count;
}

// The second field of statm is the resident size in pages, hence the multiplication. Both values
// start at 0, which is the result when the file cannot be opened.
std::size_t residentBytesOf(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class SilentDnsHostTest : public ::testing::Test {
protected:
    ~SilentDnsHostTest() override {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    // Starts the host in namespaces of its own; false with the reason when
    // the system does not allow them. Everything before exec is done by the
    // child alone.
    bool start(std::string& whyNot) {
        std::filesystem::create_directories(home.path() / "host-home");
        std::filesystem::create_directories(home.path() / "resources");
        {
            // The inner block closes both streams, and so flushes them, before the fork. The child
            // mounts these files and must not find them half written.
            std::ofstream resolv(home.path() / "resolv.conf");
            // The 30 s time-out with a single attempt keeps a lookup waiting well beyond the
            // test's 5 s limit, so the resolver library does not give up by itself in the
            // meantime.
            resolv << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
            std::ofstream nsswitch(home.path() / "nsswitch.conf");
            // Limits name lookup to the hosts file and DNS, so that no other source set up on the
            // machine can answer.
            nsswitch << "hosts: files dns\n";
        }
        int in[2], out[2], ready[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
            whyNot = "pipes";
            return false;
        }
        child = ::fork();
        if (child == 0) {
            // Reports the failed step to the parent as one letter, which ends up in the reason for
            // skipping, and leaves the child without running the test process's exit handlers.
            auto fail = [&](char step) {
                [[maybe_unused]] auto ignored = ::write(ready[1], &step, 1);
                ::_exit(100);
            };
            // A network namespace has its own loopback, so port 53 is free there whatever name
            // server the machine runs. An empty result means success.
            if (!test::enterNetworkNamespace().empty()) fail('n');
            // From here on, mounts belong to the child's own namespace.
            if (::unshare(CLONE_NEWNS) != 0) fail('m');
            // Has to come before the bind mounts. Where the root is mounted as shared, as is
            // common, they would otherwise spread to the machine's own /etc.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail('p');
            // A bind mount covers an existing file, so the step fails where /etc/resolv.conf is
            // absent, and the test is then skipped.
            if (::mount((home.path() / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail('r');
            if (::mount((home.path() / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) fail('s');
            // The name server: takes every query into its buffer and never answers.
            const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The socket is made without the close-on-exec flag, so the host inherits it and the
            // port stays bound after exec. With the port closed, the kernel would reject queries,
            // and the lookups would fail quickly instead of hanging.
            if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail('d');
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::setenv("QUILLMERE_HOME", (home.path() / "host-home").c_str(), 1);
            ::setenv("QUILLMERE_RESOURCES", (home.path() / "resources").c_str(), 1);
            ::setenv("FERROWIN_SOCKET", (home.path() / "no-daemon.sock").c_str(), 1);
            const char ok = 'y';
            // Sent just before exec, so it confirms the namespaces and the name server, not that
            // the host program itself could be started.
            if (::write(ready[1], &ok, 1) != 1) ::_exit(101);
            ::execl(LANTERNFLY_HOST, LANTERNFLY_HOST, LANTERNFLY_PLUGIN, nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(ready[1]);
        input = in[1];
        output = out[0];
        char step = 0;
        // The parent has closed its own write end, so a child that dies without a word gives an
        // end of file here rather than a block.
        const bool said = ::read(ready[0], &step, 1) == 1;
        ::close(ready[0]);
        // The child is not reaped on this path; `child` is set, and the destructor takes care of
        // it.
        if (!said || step != 'y') {
            whyNot = std::string("the namespaces could not be set up (step ") + step + ")";
            return false;
        }
        return true;
    }

    // Writes on until the pipe has taken all the bytes, and blocks while it is full, so progress
    // depends on the host reading.
    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t wrote = ::write(input, bytes.data() + sent, bytes.size() - sent);
            ASSERT_GT(wrote, 0);
            sent += static_cast<std::size_t>(wrote);
        }
    }

    // `waitMs` limits each wait for more bytes, not the whole read. A time-out, the end of output
    // and an error all give false.
    bool readExactly(char* data, std::size_t count, int waitMs) {
        std::size_t have = 0;
        while (have < count) {
            pollfd readable{output, POLLIN, 0};
            if (::poll(&readable, 1, waitMs) <= 0) return false;
            const ssize_t got = ::read(output, data + have, count - have);
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    }

    // The next reply, or none when nothing comes within `waitMs`.
    std::optional<Json> reply(int waitMs) {
        char header[4];
        if (!readExactly(header, 4, waitMs)) return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
        std::string body(length, '\0');
        // Once a header has come, the body gets 20 s regardless of `waitMs`, so a short wait
        // cannot cut a frame in two and leave the stream out of step.
        if (!readExactly(body.data(), length, 20'000)) return std::nullopt;
        return json::parse(body);
    }

    // Holds the mounted configuration files as well as the host's home. As a member it is removed
    // only after the destructor's body has killed the host.
    test::TempDir home;
    pid_t child = -1;
    int input = -1;
    int output = -1;
};

TEST_F(SilentDnsHostTest, AFloodOfInspectionsTakesFewThreadsAndIsAnsweredAtOnceWhenFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    std::signal(SIGPIPE, SIG_IGN);
    std::string whyNot;
    if (!start(whyNot)) GTEST_SKIP() << whyNot;

    // One request first, so the host has loaded and started its threads.
    send(frame(R"({"id":0,"items":[]})"));
    // The reply proves that the host is up, so the thread and memory figures below do not count
    // its start as a cost of the flood.
    ASSERT_TRUE(reply(20'000));
    const std::size_t threadsBefore = threadsOf(child);
    const std::size_t residentBefore = residentBytesOf(child);

    // With 64 requests held by the resolver, 4936 of the 5000 should be answered at once.
    constexpr int requests = 5000;
    std::string batch;
    for (int i = 1; i <= requests; ++i) {
        // Each request names a different domain, so no lookup can be served from another one's
        // result.
        const Json message{{"action", "inspect"}, {"domain", "silent-" + std::to_string(i) + ".example"}};
        const Json envelope{{"id", i}, {"items", Json::array({Json{{"userInfo", Json{{"message", message}}}}})}};
        batch += frame(envelope.dump());
    }
    // The clock starts before the write, so the time the host needs to take in the requests counts
    // too.
    const auto began = std::chrono::steady_clock::now();
    // The batch is about half a megabyte, far more than a pipe holds by default, and no reply is
    // read until it is written. The host therefore has to go on taking input while its replies
    // wait.
    send(batch);

    // Every request past the ones the resolver holds is answered at once,
    // with the text of a failed lookup.
    int failedAtOnce = 0;
    std::size_t threadsMost = 0;
    for (;;) {
        auto next = reply(2'000);
        // Two seconds of silence end the loop, and the count checked below then shows how many
        // answers were missing.
        if (!next) break;
        const auto& message = (*next)["items"][0]["userInfo"]["message"];
        if (message["dnsError"] == SiteInspection::failedText) ++failedAtOnce;
        // Counting threads means reading a directory, so it is done at each thousandth failure,
        // and once more after the loop, rather than for each reply.
        if (failedAtOnce % 1000 == 0) threadsMost = std::max(threadsMost, threadsOf(child));
        // Leaves at the expected count. Waiting for the next time-out would add 2 s to the time
        // measured below.
        if (failedAtOnce == requests - 64) break;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    threadsMost = std::max(threadsMost, threadsOf(child));
    const std::size_t residentAfter = residentBytesOf(child);
    ::testing::Test::RecordProperty("threadsBefore", static_cast<int>(threadsBefore));
    ::testing::Test::RecordProperty("threadsMost", static_cast<int>(threadsMost));
    ::testing::Test::RecordProperty("residentBeforeKiB", static_cast<int>(residentBefore / 1024));
    ::testing::Test::RecordProperty("residentAfterKiB", static_cast<int>(residentAfter / 1024));

    EXPECT_EQ(failedAtOnce, requests - 64);
    // The ones the resolver holds do wait on the silent DNS.
    EXPECT_FALSE(reply(500));
    // Well before the inspection's own 5 s time-out could have answered them.
    EXPECT_LT(took, std::chrono::seconds(5));
    // Allows for a few lookup threads. One thread for each held request would add 64 and fail.
    EXPECT_LE(threadsMost, threadsBefore + 4) << "threads before the flood: " << threadsBefore;
    // Sanitizers add memory of their own, which would make the limit meaningless. Otherwise the
    // allowance is 64 MiB, about 13 KB for each of the 5000 requests.
    if (!test::underSanitizer()) {
        EXPECT_LT(residentAfter, residentBefore + 64 * 1024 * 1024)
            << residentBefore / 1024 << " KiB before, " << residentAfter / 1024 << " KiB after";
    }
}

}  // namespace
}  // namespace qm
