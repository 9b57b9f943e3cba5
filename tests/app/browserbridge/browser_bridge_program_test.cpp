// The real program as a browser starts it: through the wrapper, with a
// browser's arguments and no display at all (any GUI start would fail), over
// pipes. Standard output and the exit status are checked exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

// Builds one message as it goes over the pipe: four length bytes, lowest first, then the body. A
// body of 300 bytes (0x12C) gets the header 2C 01 00 00. Passing `declared` replaces the true
// length, so that a test can announce more or fewer bytes than follow.
std::string frame(const std::string& body, std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(body.size()));
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
    return bytes + body;
}

struct Finished {
    std::string output;
    int status = -1;  // the wait status
};

struct Options {
    // Written in this order with a pause after each; an empty list sends no byte at all.
    std::vector<std::string> pieces;
    bool keepInputOpen = false;   // until the program exits
    bool closeOutputFirst = false;  // the browser went away before the reply
};

class BridgeProgram : public ::testing::Test {
protected:
    // Starts argv[0] on two pipes, writes every piece, then collects the output until it ends and
    // reaps the child. execv does no PATH search, so argv[0] must be a full or relative path.
    Finished run(const std::vector<std::string>& argv, const Options& options) {
        // The program may exit with input still unread. A write to it then returns -1 instead of
        // killing the test process. An ignored signal stays ignored across execv, so the child
        // starts that way too.
        std::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        // Close-on-exec keeps the child from holding the write end of its own input, which would
        // hide the end of input from it. The dup2 copies do not inherit the flag and survive.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // The tests may themselves run inside a desktop session, whose variables the child
            // would inherit.
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
                unsetenv(name);
            }
            setenv("QUILLMERE_HOME", (home.path() / "home").c_str(), 1);
            setenv("QUILLMERE_RESOURCES", (home.path() / "resources").c_str(), 1);
            setenv("FERROWIN_SOCKET", (home.path() / "no-daemon.sock").c_str(), 1);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffers copied from
            // the test process, and 127 fails exitedCleanly.
            _exit(127);
        }
        // The parent must drop the child's ends: with out[1] still open here, the read loop below
        // would never see the end of the output.
        close(in[0]);
        close(out[1]);
        if (options.closeOutputFirst) close(out[0]);
        for (const auto& piece : options.pieces) {
            std::size_t sent = 0;
            while (sent < piece.size()) {
                const ssize_t wrote = write(in[1], piece.data() + sent, piece.size() - sent);
                // Gives up this piece only; later ones are still tried and fail the same way.
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            // Gives the program time to read this piece by itself, so that the message really
            // arrives split.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (!options.keepInputOpen) close(in[1]);
        Finished result;
        if (!options.closeOutputFirst) {
            char buffer[4096];
            for (;;) {
                const ssize_t got = read(out[0], buffer, sizeof buffer);
                if (got <= 0) break;
                result.output.append(buffer, static_cast<std::size_t>(got));
            }
            close(out[0]);
        }
        waitpid(child, &result.status, 0);
        // Closed only after the child is reaped, so its exit cannot have been caused by the end of
        // its input.
        if (options.keepInputOpen) close(in[1]);
        return result;
    }

    Finished browser(const Options& options) {
        // Chromium's arguments: the caller's origin (and a window id).
        return run({QUILLMERE_BRIDGE_WRAPPER, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
                    "--parent-window=0"},
                   options);
    }

    // A death by signal fails the first test, whatever the rest of the status says.
    static bool exitedCleanly(const Finished& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

    qm::test::TempDir home;
};

// The answer to "Example.com", refused for its capital letter. size() counts UTF-8 bytes, so the
// Cyrillic text gets a header of its byte length.
const std::string badDomainReply = frame(R"({"ok":false,"error":"Открой обычный сайт с доменным именем"})");

TEST_F(BridgeProgram, AnswersOneRequestWithoutAnyDisplay) {
    const auto whole = frame(R"({"action":"status","domain":"Example.com"})");
    // In pieces, with more bytes waiting after the first message, and the
    // input kept open: the host neither waits for nor reads the rest.
    auto result = browser({{whole.substr(0, 3), whole.substr(3, 10), whole.substr(13) + frame("{}")}, true});
    EXPECT_EQ(result.output, badDomainReply);
    EXPECT_TRUE(exitedCleanly(result));

    result = browser({{frame(R"({"action":"status","domain":"example.com"})")}});
    EXPECT_EQ(result.output, frame(R"({"ok":false,"error":"Открой Квиллмир и войди в аккаунт"})"));
    EXPECT_TRUE(exitedCleanly(result));

    // Firefox's arguments: the manifest's path and the add-on's id.
    result = run({QUILLMERE_BRIDGE_WRAPPER, "/usr/lib/mozilla/native-messaging-hosts/com.quillmere.bridge.json",
                  "bridge@quillmere.app"},
                 {{frame(R"({"action":"rules","domain":5})")}});
    EXPECT_EQ(result.output, frame(R"({"ok":false,"error":"Открой Квиллмир и войди в аккаунт"})"));
    EXPECT_TRUE(exitedCleanly(result));
}

// The inputs are, in order: nothing, half a header, a zero length, 4097 blanks, the largest length
// with no body, 10 bytes announced as 30, and three valid JSON values that are not objects.
TEST_F(BridgeProgram, BadInputsEndSilentlyWithStatusZero) {
    const std::vector<std::vector<std::string>> inputs = {
        {},
        {std::string("\x02\0", 2)},
        {frame("", 0)},
        {frame(std::string(4097, ' '))},
        {std::string("\xFF\xFF\xFF\xFF", 4)},
        {frame("{\"action\":", 30)},
        {frame("[]")},
        {frame("3")},
        {frame("\"status\"")},
    };
    for (const auto& input : inputs) {
        const auto result = browser({input});
        EXPECT_EQ(result.output, "") << (input.empty() ? "" : input.front());
        EXPECT_TRUE(exitedCleanly(result)) << result.status;
    }
}

// The bad domain calls for a reply, but the pipe has lost its reader by then. Only the status can
// be checked.
TEST_F(BridgeProgram, AClosedOutputStillEndsWithStatusZero) {
    const auto result = browser({{frame(R"({"action":"status","domain":"Example.com"})")}, false, true});
    EXPECT_TRUE(exitedCleanly(result)) << result.status;
}

// Starts the program directly, without the wrapper, so that the test alone decides which arguments
// it sees.
TEST_F(BridgeProgram, TheArgumentMustMatchExactlyAnywhereInTheList) {
    const auto request = frame(R"({"action":"status","domain":"Example.com"})");
    auto result = run({QUILLMERE_PROGRAM, "first", "--browser-bridge", "last"}, {{request}});
    EXPECT_EQ(result.output, badDomainReply);
    EXPECT_TRUE(exitedCleanly(result));

    // Not the host: the app starts, finds no display and fails, answering nothing.
    for (const char* other : {"--browser-bridge=1", "--Browser-Bridge"}) {
        result = run({QUILLMERE_PROGRAM, other}, {{request}});
        EXPECT_EQ(result.output, "") << other;
        EXPECT_FALSE(exitedCleanly(result)) << other;
    }
}

}  // namespace
