// The native-messaging exchange over real pipes: framing, limits and every
// way a bad input ends without output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "app/browserbridge/native_messaging_host.hpp"

namespace qm {
namespace {

using Json = json::Json;

std::string frame(const std::string& body, std::optional<std::uint32_t> declared = std::nullopt) {
    const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(body.size()));
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
    return bytes + body;
}

// Runs one exchange: `pieces` are written to the host's input one after
// another (with a pause between them), then the input is closed. Returns
// what the host wrote.
struct Outcome {
    std::string output;
    int handled = 0;
};

Outcome runExchange(const std::vector<std::string>& pieces, const NativeMessagingHost::Handler& handle) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    Outcome outcome;
    std::thread writer([&] {
        for (const auto& piece : pieces) {
            EXPECT_TRUE(NativeMessagingHost::writeAll(in[1], Bytes(piece.begin(), piece.end())));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(in[1]);
    });
    std::thread host([&] {
        NativeMessagingHost::exchange(in[0], out[1], [&](Json request) {
            ++outcome.handled;
            return handle(std::move(request));
        });
        close(out[1]);
    });
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        outcome.output.append(buffer, static_cast<std::size_t>(got));
    }
    writer.join();
    host.join();
    close(in[0]);
    close(out[0]);
    return outcome;
}

Json echo(Json request) { return Json::object({{"ok", true}, {"got", request}}); }

TEST(NativeMessaging, OneRequestGathersItsPiecesAndGetsOneReply) {
    const std::string body = R"({"action":"status","domain":"example.com"})";
    const auto whole = frame(body);
    // Length and body split across several writes, a slow pipe.
    const auto outcome = runExchange({whole.substr(0, 2), whole.substr(2, 5), whole.substr(7)}, echo);
    EXPECT_EQ(outcome.output, frame(R"({"ok":true,"got":{"action":"status","domain":"example.com"}})"));

    // 10 00 00 00 announces 16 bytes; what follows the first message is never read.
    const std::string sixteen = R"({"a":"12345678"})";
    ASSERT_EQ(sixteen.size(), 16u);
    const auto second = runExchange({std::string("\x10\0\0\0", 4) + sixteen + frame("{}")}, echo);
    EXPECT_EQ(second.handled, 1);
    EXPECT_EQ(second.output, frame(R"({"ok":true,"got":{"a":"12345678"}})"));
}

TEST(NativeMessaging, RequestLengthsAtAndOverTheLimit) {
    // A 4096-byte object is answered, 4097 is not read at all.
    auto padded = [](std::size_t size) {
        std::string body = R"({"pad":")";
        body += std::string(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    EXPECT_EQ(runExchange({frame(padded(4096))}, [](Json) { return Json::object({{"ok", true}}); }).output,
              frame(R"({"ok":true})"));
    const auto over = runExchange({frame(padded(4097))}, echo);
    EXPECT_EQ(over.output, "");
    EXPECT_EQ(over.handled, 0);
}

TEST(NativeMessaging, EveryBadInputEndsWithoutOutput) {
    const std::vector<std::vector<std::string>> inputs = {
        {},                                                 // nothing at all
        {std::string("\x05\0", 2)},                         // a cut length
        {frame("", 0)},                                     // length 0
        {std::string("\0\0\0\x10", 4) + "{}"},              // 268,435,456 bytes announced
        {frame("{\"a\":1", 20)},                            // the body ends early
        {frame("[1,2]")},                                   // an array
        {frame("42")},                                      // a number
        {frame("\"example.com\"")},                         // a string
        {frame("{not json}")},
        {frame("{\"a\":1} trailing")},
    };
    for (const auto& input : inputs) {
        const auto outcome = runExchange(input, echo);
        EXPECT_EQ(outcome.output, "") << (input.empty() ? "" : input.front());
        EXPECT_EQ(outcome.handled, 0);
    }
}

TEST(NativeMessaging, RepliesUpTo65535BytesAreWrittenLargerOnesDropped) {
    // {"s":"xxx..."}: 8 bytes around the text.
    auto sized = [](std::size_t size) { return Json::object({{"s", std::string(size - 8, 'x')}}); };
    ASSERT_EQ(json::encodeText(sized(65'535)).size(), 65'535u);
    const auto written = runExchange({frame("{}")}, [&](Json) { return sized(65'535); });
    ASSERT_EQ(written.output.size(), 4u + 65'535u);
    EXPECT_EQ(written.output.substr(0, 4), std::string("\xFF\xFF\0\0", 4));
    EXPECT_EQ(runExchange({frame("{}")}, [&](Json) { return sized(65'536); }).output, "");
}

TEST(NativeMessaging, AClosedOutputIsAnIgnoredWriteError) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);
    const auto request = frame("{}");
    ASSERT_TRUE(NativeMessagingHost::writeAll(in[1], Bytes(request.begin(), request.end())));
    close(in[1]);
    NativeMessagingHost::exchange(in[0], out[1], echo);  // returns instead of dying
    close(in[0]);
    close(out[1]);
}

}  // namespace
}  // namespace qm
