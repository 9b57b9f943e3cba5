// lanternfly-host as a browser would run it: a subprocess with the real
// plug-in, a home of the test's with a stored access, and the fake control
// plane answering the rules (held behind a gate, so that quick answers
// overtake slow ones).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/test_identity.hpp"

namespace qm {
namespace {

using Json = json::Json;

// Puts a four-byte length, lowest byte first, before the body: 300 bytes give 2C 01 00 00.
// `declared` replaces the length in the header and leaves the body as it is.
std::string frame(const std::string& body, std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(body.size()));
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
    return bytes + body;
}

// Wraps the message the way the host expects it, at items[0].userInfo.message. The id is any JSON
// value, so a test can use numbers and strings alike.
std::string request(const Json& id, const Json& message) {
    Json envelope = Json::object({{"id", id}, {"items", Json::array({Json::object({{"userInfo", Json::object({{"message", message}})}})})}});
    return frame(envelope.dump());
}

class LanternflyHostTest : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    LanternflyHostTest() {
        // Without this, writing to a host that has already exited would kill the test process. Now
        // the write fails and the assertion in send() reports it.
        std::signal(SIGPIPE, SIG_IGN);
        auto& listener = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
        writeControl({pinned(listener)});
        plane.route("/v1/billing/plans", test::FakeReply::json(R"({"plans":[]})"));

        // The host's own home, where its device access waits.
        const auto host = test::identityUnder(home.path() / "host-home");
        DeviceAccess access;
        // The concurrency test looks for this token in the Authorization header, so the two have
        // to change together.
        access.token = "token-7";
        test::sharedStoreOf(host).save(access, SharedSecureStore::Account::active);
    }
    // Also cleans up after an assertion that left a test early. The value -1 marks what was closed
    // or reaped already, and the waitpid after the kill keeps a zombie from staying behind.
    ~LanternflyHostTest() override {
        if (input >= 0) close(input);
        if (output >= 0) close(output);
        if (errors >= 0) close(errors);
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    // Runs the host with its three standard streams on pipes. The environment is set after the
    // fork, so the test process keeps its own.
    void start() {
        int in[2], out[2], err[2];
        // With O_CLOEXEC the original descriptors vanish at exec, while the dup2 copies stay open.
        // Were the host to inherit the write end of its own input, it would not see end of input
        // when the test closes its end.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        child = fork();
        if (child == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            setenv("QUILLMERE_HOME", (home.path() / "host-home").c_str(), 1);
            setenv("QUILLMERE_RESOURCES", resources().c_str(), 1);
            setenv("FERROWIN_SOCKET", (home.path() / "no-daemon.sock").c_str(), 1);
            execl(LANTERNFLY_HOST, LANTERNFLY_HOST, LANTERNFLY_PLUGIN, nullptr);
            // _exit skips the exit handlers and stream buffers copied from the test process. It is
            // reached only when exec fails.
            _exit(127);
        }
        // The parent drops the child's ends. If it kept the write ends of output and errors,
        // reading them would block instead of reaching the end once the host is gone.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
    }

    // A pipe may take only part of the bytes, so the rest is written in further rounds. A failed
    // assertion here leaves send() alone, not the calling test.
    void send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t wrote = write(input, bytes.data() + sent, bytes.size() - sent);
            ASSERT_GT(wrote, 0);
            sent += static_cast<std::size_t>(wrote);
        }
    }

    // Returns false on time-out, end of output and error alike. The 20 s apply to each wait for
    // more bytes, not to the whole read.
    bool readExactly(char* data, std::size_t count) {
        std::size_t have = 0;
        while (have < count) {
            pollfd ready{output, POLLIN, 0};
            if (poll(&ready, 1, 20'000) <= 0) return false;
            const ssize_t got = read(output, data + have, count - have);
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    }

    // The next reply frame, parsed; none at end of output or after 20 s.
    std::optional<Json> reply() {
        char header[4];
        if (!readExactly(header, 4)) return std::nullopt;
        std::uint32_t length = 0;
        // The step through unsigned char prevents sign extension: a byte 0x90 would otherwise set
        // the upper bits of the length as well.
        for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
        std::string body(length, '\0');
        if (!readExactly(body.data(), length)) return std::nullopt;
        return json::parse(body);
    }

    // Closing the input is the host's signal to end. The result is the raw wait status, where 0
    // means a normal exit with code 0. Both members go back to -1 so that the destructor leaves
    // them alone.
    int finish() {
        close(input);
        input = -1;
        int status = -1;
        waitpid(child, &status, 0);
        child = -1;
        return status;
    }

    // Reads until the write end is closed, so call it only after the host has exited; before that
    // it would block.
    std::string standardError() {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(errors, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    pid_t child = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
};

TEST_F(LanternflyHostTest, ConcurrentRequestsAreAnsweredOnceEachInCompletionOrder) {
    // A rules answer far over a pipe's atomic size (and under the routine's 40,000-byte cap).
    Json domains = Json::array();
    // Each name takes 15 characters plus its digits, and quotes and comma add 3. The 1200 names
    // come to about 25,300 bytes, well past the 4096 that Linux writes to a pipe in one piece.
    for (int i = 0; i < 1200; ++i) domains.push_back("domain-" + std::to_string(i) + ".example");
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/service-domains",
                test::FakeReply::json(Json::object({{"domains", domains}, {"limit", 5000}}).dump()).after(gate));
    start();

    // Both rules requests wait behind the gate, so the requests sent after them have to overtake
    // them.
    send(request(1, Json::object({{"action", "rules"}})));
    send(request(2, Json::object({{"action", "rules"}})));
    send(request("three", Json::object({{"action", "status"}, {"domain", "Bad.example"}})));
    send(frame(R"({"id":4,"items":[]})"));
    // These three frames get no reply, only a line in the log. The third is one byte over 1 MiB,
    // and its body has to be skipped exactly, or the frame with id 5 behind it could not be read.
    send(frame("not json"));
    send(frame(R"({"items":[]})"));
    send(frame(std::string(1024 * 1024 + 1, ' ')));
    send(frame(R"({"id":5,"items":[{"userInfo":{"message":"status"}}]})"));

    // The quick ones first, in the order they finish.
    std::map<std::string, Json> seen;
    for (int i = 0; i < 3; ++i) {
        auto next = reply();
        ASSERT_TRUE(next);
        // Keyed by the serialised id, so the string id keeps its quotes and cannot be confused
        // with a number.
        seen[(*next)["id"].dump()] = (*next)["items"];
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["\"three\""],
              json::parse(R"([{"userInfo":{"message":{"ok":false,"error":"Открой обычный сайт с доменным именем"}}}])"));
    // A reply without items and one with null items both read as null here.
    EXPECT_TRUE(seen["4"].is_null());
    EXPECT_TRUE(seen["5"].is_null());

    // End of input while two requests are still in flight: both are answered,
    // whole, before the host exits.
    close(input);
    input = -1;
    // The gate opens only after the input is closed, which makes sure that both requests are still
    // open when the host sees the end.
    gate->open();
    for (int i = 0; i < 2; ++i) {
        auto next = reply();
        ASSERT_TRUE(next);
        const auto id = (*next)["id"].dump();
        // The two answers are released together, so either may come first.
        EXPECT_TRUE(id == "1" || id == "2") << id;
        EXPECT_FALSE(seen.contains(id));
        seen[id] = (*next)["items"];
        const auto& message = (*next)["items"][0]["userInfo"]["message"];
        EXPECT_EQ(message["ok"], true) << message.dump();
        EXPECT_EQ(message["domains"].size(), 1200u);
        // Neither request named a domain, so the host has to supply this one itself.
        EXPECT_EQ(message["domain"], "example.com");
    }
    EXPECT_FALSE(reply());  // nothing more, ever
    int status = -1;
    waitpid(child, &status, 0);
    child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The host has been reaped by now, so the log is complete and reading it comes to an end.
    const auto log = standardError();
    EXPECT_NE(log.find("not JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("without an id"), std::string::npos) << log;
    EXPECT_NE(log.find("over the 1 MiB limit"), std::string::npos) << log;

    // The rules were asked with the stored access.
    const auto requests = plane.requests();
    // Exactly two calls are expected, one for each rules request, so neither a repeated call nor a
    // shared answer would pass.
    int rules = 0;
    for (const auto& seenRequest : requests) {
        if (seenRequest.path() != "/v1/access/service-domains") continue;
        ++rules;
        bool bearer = false;
        for (const auto& [name, value] : seenRequest.headers) bearer |= name == "Authorization" && value == "Bearer token-7";
        EXPECT_TRUE(bearer);
    }
    EXPECT_EQ(rules, 2);
}

TEST_F(LanternflyHostTest, ExitsAtOnceAtEndOfInputWithNothingInFlight) {
    start();
    EXPECT_EQ(finish(), 0);
    // The output pipe is at its end, so this returns at once rather than after the 20 s.
    EXPECT_FALSE(reply());
}

}  // namespace
}  // namespace qm
