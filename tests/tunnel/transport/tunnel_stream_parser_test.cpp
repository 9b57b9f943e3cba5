/*
 * Checks how a byte stream becomes a welcome, packets, pongs, catalogs, policies or a failure,
 * however the bytes are cut into deliveries. A test builds frames with the helpers, feeds them to
 * a Harness and compares the short texts in its items with an expected list. The harness keeps one
 * parser across feed() calls, so an unfinished frame carries over to the next delivery until
 * reset(). A stream starts either with an HTTP answer ahead of the welcome frame or directly with
 * that frame. The last test covers the outgoing side: ping and acknowledgement texts and the
 * length prefix.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/osta_error.hpp"
#include "tunnel/transport/tunnel_frame.hpp"
#include "tunnel/transport/tunnel_stream_parser.hpp"

namespace qm {
namespace {

using Parser = TunnelStreamParser;

// Must stay one JSON object whose first and last characters are its braces: policyText() and the
// duplicate-key welcome case cut them off by position.
const std::string welcomeText =
    R"({"version":1,"ipv4":"10.77.0.2","ipv6":"fd00::2","mtu":1280,)"
    R"("routes":[{"address":"203.0.113.0","prefix":24}],"policyVersion":"p1"})";
const std::string answer101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ostavpn/1\r\n\r\n";

Bytes frame(const std::string& payload) { return TunnelFrame::make(payload); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// substr(1, size - 2) drops both braces of the welcome, so its fields land inside the policy
// object after type and revision. The extra text goes in before the closing brace and must bring
// its own leading comma.
std::string policyText(const std::string& type, const std::string& extra = "") {
    return R"({"type":")" + type + R"(","revision":4,)" + welcomeText.substr(1, welcomeText.size() - 2) + extra + "}";
}

// Feeds bytes and collects items until the parser needs more or fails; the
// items are summarised as short texts.
struct Harness {
    Parser parser;
    // The date is fixed, so the outcome does not depend on the day the test runs.
    Parser::Options options{true, true, Date::fromUnix(1'780'000'000)};
    std::vector<std::string> items;
    // Packets are taken in runs (takePackets) before each next(), as a
    // transport with onPackets does.
    bool gather = false;

    explicit Harness(Parser::Phase phase = Parser::Phase::answer, bool gather = false)
        : parser(phase), gather(gather) {}

    // One delivery can hold many frames, so next() is called until it asks for more. A failure
    // also ends the loop, and whatever follows it in the delivery adds no item.
    void feed(const Bytes& bytes) {
        parser.append(bytes);
        for (;;) {
            if (gather) {
                std::vector<std::span<const std::uint8_t>> packets;
                parser.takePackets(packets);
                // The spans are views, so their bytes are copied into strings before next() runs
                // on the parser again.
                for (auto packet : packets) items.push_back("packet " + std::string(packet.begin(), packet.end()));
            }
            auto item = parser.next(options);
            if (std::holds_alternative<Parser::NeedMore>(item)) return;
            if (auto* failure = std::get_if<Parser::Failure>(&item)) {
                items.push_back("failure " + std::to_string(failure->error.code()) + " " + failure->error.text());
                return;
            }
            if (std::holds_alternative<Parser::Welcome>(item)) items.push_back("welcome");
            if (auto* packet = std::get_if<Parser::Packet>(&item)) {
                items.push_back("packet " + std::string(packet->bytes.begin(), packet->bytes.end()));
            }
            // A missing nonce is shown as "-", which keeps it apart from an empty one.
            if (auto* pong = std::get_if<Parser::Pong>(&item)) items.push_back("pong " + pong->nonce.value_or("-"));
            if (auto* catalog = std::get_if<Parser::Catalog>(&item)) items.push_back("catalog " + toString(catalog->json));
            if (auto* policy = std::get_if<Parser::Policy>(&item)) {
                items.push_back("policy " + std::to_string(policy->update.revision));
            }
        }
    }
    void feed(const std::string& text) { feed(toBytes(text)); }
};

TEST(TunnelStreamParser, AnswerStatusDecidesTheUpgrade) {
    struct Case {
        std::string answer;
        std::string result;
    };
    const std::string unavailable = "failure 1 Сервер временно недоступен";
    // An empty result means the upgrade is accepted and nothing is reported. The second and third
    // rows differ by one space: it is required after the status even when no reason phrase
    // follows. A 101 under HTTP/1.0 is refused like any other unusable answer.
    const Case cases[] = {
        {answer101, ""},
        {"HTTP/1.1 101 \r\n\r\n", ""},
        {"HTTP/1.1 101\r\n\r\n", unavailable},
        {"HTTP/1.1 402 Payment Required\r\n\r\n", "failure 3 Трафик закончился. Докупи пакет трафика, чтобы снова подключиться."},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", "failure 2 Доступ отклонён или истёк"},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "failure 2 Доступ отклонён или истёк"},
        {"HTTP/1.1 500 Internal\r\n\r\n", unavailable},
        {"HTTP/1.1 200 OK\r\n\r\n", unavailable},
        {"HTTP/1.0 101 Switching\r\n\r\n", unavailable},
        {"\xff\xfe garbage\r\n\r\n", unavailable},
    };
    for (const auto& c : cases) {
        Harness h;
        h.feed(c.answer);
        EXPECT_EQ(h.items.empty() ? "" : h.items[0], c.result) << c.answer;
        EXPECT_EQ(h.parser.receivedHTTP(), c.result.empty()) << c.answer;
    }
}

TEST(TunnelStreamParser, AnswerHeaderLimitAppliesOnlyWhileTheTerminatorIsMissing) {
    Harness waiting;
    // Exactly 8192 bytes without a terminator still wait; byte 8193 turns the wait into a failure.
    waiting.feed(std::string(8192, 'a'));
    EXPECT_TRUE(waiting.items.empty());
    waiting.feed(std::string(1, 'a'));
    EXPECT_EQ(waiting.items, (std::vector<std::string>{"failure 1 Некорректный ответ сервера"}));

    // A long header whose end comes with the read that passes the limit is read.
    Harness late;
    // 13 + 8000 = 8013 bytes stay under the limit. The next read brings the total to 8517, but the
    // terminator is in it, so the search for the end has to come before the length check.
    late.feed("HTTP/1.1 101 " + std::string(8000, 'x'));
    late.feed(std::string(500, 'x') + "\r\n\r\n");
    EXPECT_TRUE(late.items.empty());
    EXPECT_TRUE(late.parser.receivedHTTP());

    // The terminator split across deliveries, byte by byte, is still found,
    // and the welcome that follows in the same read is parsed at once.
    Harness split;
    const std::string text = answer101;
    // Everything but the final line feed goes in singly, so the answer is one byte short of
    // complete when receivedHTTP() is checked.
    for (char c : text.substr(0, text.size() - 1)) split.feed(std::string(1, c));
    EXPECT_FALSE(split.parser.receivedHTTP());
    split.feed(concat({toBytes("\n"), frame(welcomeText), frame("pkt")}));
    EXPECT_EQ(split.items, (std::vector<std::string>{"welcome", "packet pkt"}));
}

TEST(TunnelStreamParser, FramesArriveInAnyCutAndInOrder) {
    // The empty frame after the welcome yields no item, so six frames give five texts. 32768 bytes
    // is the largest payload accepted; the next test sends a length one higher.
    const Bytes stream = concat({toBytes(answer101), frame(welcomeText), frame("E1"), frame(""),
                                 frame(R"({"type":"pong","nonce":"N1"})"), frame(std::string(32768, 'E')),
                                 frame("E3")});
    const std::vector<std::string> expected = {"welcome", "packet E1", "pong N1",
                                               "packet " + std::string(32768, 'E'), "packet E3"};
    // One delivery, and every cut into two deliveries around the frames;
    // packets taken in runs or one by one.
    for (bool gather : {false, true}) {
        // Cuts move one byte at a time up to 200, which covers the answer (56 bytes), the welcome
        // (134), E1 (6) and the empty frame (4) with their length prefixes. Steps of 997 then
        // sample the inside of the large frame, where single steps would cost tens of thousands of
        // runs.
        for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 200 ? 1 : 997)) {
            Harness h(Parser::Phase::answer, gather);
            h.feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
            h.feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
            ASSERT_EQ(h.items, expected) << "cut at " << cut << (gather ? ", gathered" : "");
            EXPECT_EQ(h.parser.buffered(), 0u);
        }
    }
}

TEST(TunnelStreamParser, OversizeLengthFailsBeforeItsPayload) {
    for (bool gather : {false, true}) {
        Harness h(Parser::Phase::welcome, gather);
        // The last four bytes are a bare length prefix, 0x8001 = 32769, with no payload behind it.
        // The failure must come from the length alone, and after the packet ahead of it, also when
        // packets are taken in runs.
        h.feed(concat({frame(welcomeText), frame("E1"), Bytes{0, 0, 0x80, 0x01}}));
        EXPECT_EQ(h.items, (std::vector<std::string>{"welcome", "packet E1", "failure 1 Слишком большой пакет"}));
    }

    Harness huge(Parser::Phase::welcome);
    // Read as a signed 32-bit number this length would be -1 and pass a plain upper limit check.
    huge.feed(Bytes{0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(huge.items, (std::vector<std::string>{"failure 1 Слишком большой пакет"}));
}

TEST(TunnelStreamParser, FirstFrameMustBeAValidWelcome) {
    struct Case {
        std::string payload;
        std::string result;
    };
    // An empty frame fails here, although it is skipped once the welcome has been read. The last
    // row replaces the closing brace with a second mtu, so it checks that a repeated key is
    // refused rather than one of the values being picked.
    const Case cases[] = {
        {"", "failure 4 "},
        {"not json", "failure 4 "},
        {R"({"version":1})", "failure 1 "},
        {"[1]", "failure 2 "},
        // A number past the range of a double is refused, not thrown through.
        {R"({"version":1e999})", "failure 4 "},
        {R"({"type":"pong","nonce":"x"})", "failure 1 "},
        {welcomeText.substr(0, welcomeText.size() - 1) + R"(,"mtu":1400})", "failure 2 Неподдерживаемая политика сервера"},
    };
    for (const auto& c : cases) {
        Harness h(Parser::Phase::welcome);
        h.feed(frame(c.payload));
        ASSERT_EQ(h.items.size(), 1u) << c.payload;
        // Only the start is compared: rows that end after the code leave the message text open.
        EXPECT_EQ(h.items[0].substr(0, c.result.size()), c.result) << c.payload;
        EXPECT_FALSE(h.parser.receivedWelcome());
    }
}

TEST(TunnelStreamParser, ControlMessagesAfterTheWelcome) {
    const std::string badUpdate = "failure 2 Некорректное обновление маршрутов";
    const std::string catalog = R"({"type":"catalog","catalog":{"signature":"c2ln","payload":"cGF5","extra":1}})";
    struct Case {
        std::string payload;
        bool wantsPolicy;
        bool wantsCatalog;
        std::string result;  // "" when ignored
    };
    // An exhausted quota and a pong count whatever the options say. Other access errors, unknown
    // types and policies are ignored when policies are not wanted, while broken JSON or a type
    // that is not a string fails regardless. An unwanted catalog is skipped only if well formed:
    // the one with bad base64 fails even with wantsCatalog off. An accepted catalog comes out with
    // its extra key gone.
    const Case cases[] = {
        {R"({"type":"access_error","code":"traffic_exhausted"})", true, true,
         "failure 3 Трафик закончился. Докупи пакет трафика, чтобы снова подключиться."},
        {R"({"type":"access_error","code":"traffic_exhausted"})", false, false,
         "failure 3 Трафик закончился. Докупи пакет трафика, чтобы снова подключиться."},
        {R"({"type":"access_error","code":"device_limit"})", true, true, badUpdate},
        {R"({"type":"access_error"})", true, true, badUpdate},
        {R"({"type":"access_error","code":"device_limit"})", false, true, ""},
        {R"({"type":"pong"})", true, true, "pong -"},
        {R"({"type":"pong","nonce":"A-1"})", false, false, "pong A-1"},
        {catalog, true, true, R"(catalog {"payload":"cGF5","signature":"c2ln"})"},
        {catalog, true, false, ""},
        {R"({"type":"catalog","catalog":{"payload":"not base64!","signature":""}})", true, false, badUpdate},
        {R"({"type":"catalog"})", true, true, badUpdate},
        {policyText("policy"), true, true, "policy 4"},
        {policyText("policy"), false, true, ""},
        {policyText("Policy"), true, true, badUpdate},
        {policyText("policy", R"(,"mtu":1400)"), true, true, badUpdate},
        {R"({"type":"hello"})", true, true, badUpdate},
        {R"({"type":"hello"})", false, true, ""},
        {R"({"type":7})", false, false, badUpdate},
        {R"({"nonce":"x"})", false, false, badUpdate},
        {"{not json", false, false, badUpdate},
        {R"({"type":"pong","nonce":"x","n":-1e400})", false, false, badUpdate},
        {R"({"type":"pong"} trailing)", false, false, badUpdate},
    };
    for (const auto& c : cases) {
        Harness h(Parser::Phase::welcome);
        h.options.wantsPolicy = c.wantsPolicy;
        h.options.wantsCatalog = c.wantsCatalog;
        // The trailing packet tells an ignored message from a fatal one: it arrives after the
        // first and is missing after the second.
        h.feed(concat({frame(welcomeText), frame(c.payload), frame("after")}));
        std::vector<std::string> expected = {"welcome"};
        if (!c.result.empty()) expected.push_back(c.result);
        if (c.result.rfind("failure", 0) != 0) expected.push_back("packet after");
        EXPECT_EQ(h.items, expected) << c.payload;
    }
}

TEST(TunnelStreamParser, ResetStartsANewStream) {
    Harness h;
    // The two zero bytes are half a length prefix. If reset() left them buffered, they would sit
    // in front of the next HTTP answer and spoil its status line.
    h.feed(concat({toBytes(answer101), frame(welcomeText), Bytes{0, 0}}));
    EXPECT_TRUE(h.parser.receivedWelcome());
    h.parser.reset(Parser::Phase::answer);
    EXPECT_FALSE(h.parser.receivedHTTP());
    EXPECT_EQ(h.parser.buffered(), 0u);
    h.items.clear();
    h.feed(concat({toBytes(answer101), frame(welcomeText)}));
    EXPECT_EQ(h.items, (std::vector<std::string>{"welcome"}));
}

TEST(TunnelFrame, OutgoingTextsAndHeaders) {
    EXPECT_EQ(TunnelFrame::pingText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
              R"({"type":"ping","nonce":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})");
    // The largest 64-bit value must be printed digit for digit; a detour through a double or a
    // signed integer would change it.
    EXPECT_EQ(TunnelFrame::policyAckText(18446744073709551615ull),
              R"({"type":"policyAck","revision":18446744073709551615})");
    // 258 is 0x0102, so its two low bytes differ and a swapped byte order would show. The total is
    // 4 + 258 = 262.
    const Bytes framed = TunnelFrame::make(std::string(258, 'x'));
    EXPECT_EQ(framed.size(), 262u);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0, 0, 1, 2}));
}

}  // namespace
}  // namespace qm
