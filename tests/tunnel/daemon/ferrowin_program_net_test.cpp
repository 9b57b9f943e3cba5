// The ferrowin program itself: it serves its socket from the environment's
// places, ends cleanly on SIGTERM and takes over the socket a killed run left.

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/tunnel/daemon/ferrowin_fixture.hpp"

// Spawns the real binary three times over one temporary directory, so the socket path and the
// state directory carry over from run to run. Each run is reached through a client whose connect
// is retried until the process listens. The first run saves a configuration and is ended by a
// signal it can handle, the second is killed, and the third must still list that one
// configuration. The process object owns its child and kills and reaps it on destruction, unless
// the test has ended it first.
extern char** environ;

namespace qm::test {
namespace {

class FerrowinProgram {
public:
    FerrowinProgram(const std::filesystem::path& socket, const std::filesystem::path& state) {
        // The child gets these three variables and inherits nothing from the test's own
        // environment.
        std::vector<std::string> environment{"FERROWIN_SOCKET=" + socket.string(),
                                             "FERROWIN_STATE_DIR=" + state.string(), "LANG=C"};
        // The pointers refer into the strings above, so those must stay alive and unmoved until
        // the spawn call returns; the null entry ends the list.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = FERROWIN_BINARY;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its log lines go nowhere; the test reads what it serves.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn reports failure through its return value and leaves the pid unspecified
        // then, so it is put back to -1, which running() reads as not started.
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~FerrowinProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status after `signal`, or -1 when it did not end within 10 s.
    int end(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so this polls until the
        // child has been reaped and its status filled in.
        const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        // A reaped pid can be reused by the system; forgetting it keeps the destructor from
        // signalling another process.
        pid_ = -1;
        if (!ended) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // Follows the shell's convention, so a death by SIGKILL (9) gives 137 and cannot be
        // mistaken for an exit status of 0.
        return 128 + WTERMSIG(status);
    }

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(FerrowinProgramTest, ServesItsSocketAndEndsCleanly) {
    TempDir dir;
    Runtime runtime(2);
    const auto socket = dir.path() / "run" / "ferrowin.sock";
    const auto state = dir.path() / "state";
    // The spawn returns before the program listens, so a refused connect counts as not yet and is
    // tried again.
    auto connect = [&](TunnelManagerClient& client) {
        return waitUntil([&] {
            try {
                runCoroutine(runtime.executor(), client.connect());
                return true;
            } catch (const Error&) {
                return false;
            }
        });
    };
    {
        FerrowinProgram program(socket, state);
        ASSERT_TRUE(program.running());
        TunnelManagerClient client(runtime.executor(), socket.string());
        ASSERT_TRUE(connect(client));
        struct stat info {};
        ASSERT_EQ(::stat(socket.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666u);
        ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);

        // The program's packet tunnel provider refuses a configuration
        // without its access settings, before connecting anywhere.
        TunnelProviderManager manager;
        manager.protocolConfiguration.emplace();
        manager.protocolConfiguration->providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        manager.isEnabled = true;
        const auto id = runCoroutine(runtime.executor(), client.saveToPreferences(manager)).identifier;
        runCoroutine(runtime.executor(), client.startVPNTunnel(id, std::nullopt));
        // The start call itself succeeds; the provider's refusal shows up only later, as a status
        // and a stored error.
        EXPECT_TRUE(waitUntil([&] { return client.status(id) == tunnelhost::TunnelStatus::disconnected; }));
        auto error = runCoroutine(runtime.executor(), client.fetchLastDisconnectError(id));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "com.quillmere.tunnel");
        EXPECT_EQ(error->code(), 2);
        EXPECT_EQ(error->text(), "Нет конфигурации доступа");

        // A SIGTERM the program did not handle would give 128 + 15 = 143 here instead of 0.
        EXPECT_EQ(program.end(SIGTERM), 0);
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    {
        FerrowinProgram killed(socket, state);
        TunnelManagerClient client(runtime.executor(), socket.string());
        ASSERT_TRUE(connect(client));
        EXPECT_EQ(killed.end(SIGKILL), 128 + SIGKILL);
        // SIGKILL cannot be caught, so the socket file is still there for the next run to replace.
        EXPECT_TRUE(std::filesystem::exists(socket));
    }
    FerrowinProgram restarted(socket, state);
    TunnelManagerClient client(runtime.executor(), socket.string());
    ASSERT_TRUE(connect(client));
    // The one configuration is the one saved in the first run; it has outlived a clean end and a
    // kill.
    EXPECT_EQ(runCoroutine(runtime.executor(), client.loadAllFromPreferences()).size(), 1u);
}

}  // namespace
}  // namespace qm::test
