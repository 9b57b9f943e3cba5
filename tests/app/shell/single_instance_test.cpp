// One app per user and profile: the lock, the hand-over from the real
// program started a second time, the browser bridge that is never caught,
// and what the first instance accepts from its socket.
#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSignalSpy>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/process_identity.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime = old;
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    ~SingleInstanceTest() override {
        if (oldRuntime) {
            ::setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

    std::optional<SingleInstance::Place> place(const test::TempDir& profile) const {
        return SingleInstance::placeFor(Places::under(profile.path()));
    }

    // Starts the real program on `profile` with `arguments`, its standard
    // input holding `input`; returns its process id and its output's reader.
    pid_t launch(const std::vector<std::string>& arguments, const std::string& input, int* output) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::setenv("QUILLMERE_HOME", profile.path().c_str(), 1);
            ::setenv("FERROWIN_SOCKET", (profile.path() / "no-daemon.sock").c_str(), 1);
            // Were it not caught, the app would open its window offscreen.
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            std::vector<char*> argv{const_cast<char*>(QUILLMERE_PROGRAM)};
            for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (!input.empty()) {
            EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        }
        ::close(in[1]);
        *output = out[0];
        return child;
    }

    // Waits for the child while the Qt thread runs; its exit status, or -1
    // when it had to be killed.
    static int finish(pid_t child) {
        int status = 0;
        const bool exited = test::processUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 15000);
        if (!exited) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string readAll(int descriptor) {
        std::string bytes;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(got));
        ::close(descriptor);
        return bytes;
    }

    // Connects to the first instance's socket and sends `bytes`.
    void send(const std::string& bytes) {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, place(profile)->socket.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(descriptor, SHUT_WR);
        // Until the first instance has read and closed.
        test::processUntil([&] {
            char c;
            return ::recv(descriptor, &c, 1, MSG_DONTWAIT) == 0;
        });
        ::close(descriptor);
    }

    test::TempDir runtime;
    test::TempDir profile;
    std::optional<std::string> oldRuntime;
};

TEST_F(SingleInstanceTest, OneInstancePerProfile) {
    SingleInstance first(place(profile));
    ASSERT_TRUE(first.acquire());
    SingleInstance second(place(profile));
    EXPECT_FALSE(second.acquire());

    test::TempDir other;
    SingleInstance elsewhere(place(other));
    EXPECT_TRUE(elsewhere.acquire());
    EXPECT_NE(place(other)->socket, place(profile)->socket);
    EXPECT_EQ(place(profile)->socket.parent_path(), runtime.path());
}

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverAndExitsZero) {
    SingleInstance first(place(profile));
    ASSERT_TRUE(first.acquire());
    ASSERT_TRUE(first.listen());
    QSignalSpy shows(&first, &SingleInstance::showRequested);

    int output = -1;
    const pid_t second = launch({}, "", &output);
    EXPECT_EQ(finish(second), 0);
    readAll(output);
    EXPECT_TRUE(test::processUntil([&] { return shows.count() == 1; }));
}

// SIGTERM (a logout, systemd) goes through the app's quit gate and ends it
// with status 0, its claim released for the next launch.
TEST_F(SingleInstanceTest, SigtermEndsTheAppCleanly) {
    int output = -1;
    const pid_t app = launch({}, "", &output);
    // The app listens once its quit signals are caught.
    ASSERT_TRUE(test::processUntil([&] { return std::filesystem::exists(place(profile)->socket); }, 15000));
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    EXPECT_EQ(finish(app), 0);
    readAll(output);
    SingleInstance next(place(profile));
    EXPECT_TRUE(next.acquire());
}

TEST_F(SingleInstanceTest, TheBrowserBridgeIsNeverCaught) {
    SingleInstance first(place(profile));
    ASSERT_TRUE(first.acquire());
    ASSERT_TRUE(first.listen());
    QSignalSpy shows(&first, &SingleInstance::showRequested);

    const std::string request = R"({"action":"status","domain":"example.com"})";
    std::string framed;
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>(request.size() >> (8 * i)));
    framed += request;
    int output = -1;
    const pid_t bridge = launch({"--browser-bridge"}, framed, &output);
    const int status = finish(bridge);
    const std::string reply = readAll(output);
    EXPECT_EQ(status, 0);
    // A framed reply of the bridge came back.
    ASSERT_GT(reply.size(), 4u);
    EXPECT_EQ(reply[4], '{');
    EXPECT_EQ(shows.count(), 0);
}

TEST_F(SingleInstanceTest, OnlyShowIsAccepted) {
    SingleInstance first(place(profile));
    ASSERT_TRUE(first.acquire());
    ASSERT_TRUE(first.listen());
    QSignalSpy shows(&first, &SingleInstance::showRequested);

    for (const std::string& wrong : {std::string("hello\n"), std::string("showx\n"), std::string("show"),
                                     std::string(SingleInstance::messageLimit + 1, 'a'), std::string("\n")}) {
        send(wrong);
    }
    test::processUntil([] { return false; }, 50);
    EXPECT_EQ(shows.count(), 0);

    send("show\n");
    EXPECT_TRUE(test::processUntil([&] { return shows.count() == 1; }));
}

TEST_F(SingleInstanceTest, AClaimLeftByACrashIsNoClaim) {
    {
        SingleInstance crashed(place(profile));
        ASSERT_TRUE(crashed.acquire());
        ASSERT_TRUE(crashed.listen());
    }
    // Its lock went with it; its socket file may stay behind.
    SingleInstance next(place(profile));
    ASSERT_TRUE(next.acquire());
    EXPECT_TRUE(next.listen());
}

}  // namespace
}  // namespace qm
