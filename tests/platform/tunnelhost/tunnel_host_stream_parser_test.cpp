/*
 * Feeds framed JSON messages to the stream parser and checks what next() hands out: a message, a
 * request for more bytes or a failure. A frame is a four-byte length, most significant byte first,
 * followed by the JSON body. The tests cover arbitrary splits of the stream, the size limit on
 * both sides, the shape and depth of the body, and the failure state, which is final. The last
 * test checks that realistic large messages still fit under the limit.
 */
#include "platform/tunnelhost/tunnel_host_stream_parser.hpp"

#include <gtest/gtest.h>

#include "platform/core/json_codec.hpp"
#include "platform/tunnelhost/property_list_value.hpp"
#include "platform/tunnelhost/tunnel_provider_manager.hpp"

namespace qm {
namespace {

using Json = nlohmann::ordered_json;
using tunnelhost::HostErrorCode;

// A frame around any body, also one the encoder would never write.
Bytes frame(std::string_view text) {
    Bytes out;
    out.reserve(4 + text.size());
    // Writes the length from the highest byte down: a body of 300 bytes gets 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(text.size() >> shift));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST(TunnelHostStreamParser, MessagesSplitAtEveryByteComeOutWholeAndInOrder) {
    Bytes stream = tunnelhost::encodeMessage(Json{{"id", 1}, {"op", "hello"}});
    // The non-ASCII letter takes two bytes, so one of the cuts falls in the middle of a character.
    const Bytes second = tunnelhost::encodeMessage(Json{{"id", 2}, {"op", "status"}, {"identifier", "é"}});
    stream.insert(stream.end(), second.begin(), second.end());
    // Both ends are included, so at cut 0 and at the full size one of the two appends is empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        TunnelHostStreamParser parser;
        std::vector<Json> out;
        // Takes messages until the parser asks for more. It runs after each append because one
        // append can complete no message, one or both.
        auto drain = [&] {
            for (;;) {
                auto item = parser.next();
                if (auto* message = std::get_if<TunnelHostStreamParser::Message>(&item)) {
                    out.push_back(message->json);
                    continue;
                }
                // A failed ASSERT leaves only this lambda, not the test; the size check below then
                // catches the missing messages.
                ASSERT_TRUE(std::holds_alternative<TunnelHostStreamParser::NeedMore>(item));
                return;
            }
        };
        parser.append(std::span(stream.data(), cut));
        drain();
        parser.append(std::span(stream.data() + cut, stream.size() - cut));
        drain();
        ASSERT_EQ(out.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(out[0]["id"], 1);
        EXPECT_EQ(out[1]["identifier"], "é");
        // With both messages taken, no started message may remain in the parser.
        EXPECT_FALSE(parser.midMessage());
    }
}

TEST(TunnelHostStreamParser, OversizeLengthFailsOnTheHeaderAlone) {
    TunnelHostStreamParser parser;
    const std::uint32_t size = tunnelhost::maxMessageSize + 1;
    // The four length bytes by hand and no body: the parser must refuse the size before any of the
    // body arrives.
    const Bytes header{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                       static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    parser.append(header);
    auto item = parser.next();
    auto* failure = std::get_if<TunnelHostStreamParser::Failure>(&item);
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(isHostError(failure->error, HostErrorCode::messageTooLarge));
    // Nothing of a body is kept afterwards.
    parser.append(Bytes(1000, '{'));
    EXPECT_EQ(parser.buffered(), 0u);
}

TEST(TunnelHostStreamParser, MessageOfExactlyTheLimitIsAccepted) {
    // {"p":"xxx…"} padded to the limit.
    std::string text = "{\"p\":\"" + std::string(tunnelhost::maxMessageSize - 8, 'x') + "\"}";
    // The wrapping {"p":""} is 8 characters long, which is why 8 are taken off the padding.
    ASSERT_EQ(text.size(), tunnelhost::maxMessageSize);
    TunnelHostStreamParser parser;
    parser.append(frame(text));
    EXPECT_TRUE(std::holds_alternative<TunnelHostStreamParser::Message>(parser.next()));
}

TEST(TunnelHostStreamParser, RefusesBodiesThatAreNotOneShallowObject) {
    // The one JSON reader's depth limit holds here too.
    const std::string deep = std::string(json::maximumDepth, '[') + std::string(json::maximumDepth, ']');
    // The outer object is a level of its own, so maximumDepth - 1 arrays inside it reach the limit
    // exactly and are still accepted.
    const std::string deepObject = "{\"a\":" + std::string(json::maximumDepth - 1, '[') +
                                   std::string(json::maximumDepth - 1, ']') + "}";
    // The refused bodies are values that are not objects, an object cut short, text after the
    // object, a string that is not UTF-8, nesting one level too deep and a body of length zero.
    const struct {
        std::string body;
        bool accepted;
    } cases[] = {
        {"{}", true},
        {deepObject, true},
        {"[1,2]", false},
        {"\"text\"", false},
        {"{\"a\":", false},
        {"{\"a\":1} trailing", false},
        {"{\"a\":\"\xff\"}", false},
        {"{\"a\":" + deep + "}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        TunnelHostStreamParser parser;
        parser.append(frame(c.body));
        auto item = parser.next();
        EXPECT_EQ(std::holds_alternative<TunnelHostStreamParser::Message>(item), c.accepted) << c.body.substr(0, 40);
        if (!c.accepted) {
            // Checked separately, because a parser that merely waited for more bytes would also
            // yield no message.
            EXPECT_TRUE(std::holds_alternative<TunnelHostStreamParser::Failure>(item));
            // A failed stream stays failed.
            parser.append(frame("{}"));
            EXPECT_TRUE(std::holds_alternative<TunnelHostStreamParser::Failure>(parser.next()));
        }
    }
    // Here deep already has maximumDepth arrays and the object around it adds one level; the error
    // must name the depth as its reason.
    TunnelHostStreamParser parser;
    parser.append(frame("{\"a\":" + deep + "}"));
    auto item = parser.next();
    auto* failure = std::get_if<TunnelHostStreamParser::Failure>(&item);
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(failure->error.text().find("nested more than 256 levels"), std::string::npos) << failure->error.text();
}

TEST(TunnelHostProtocol, ALargeConfigurationAndAnOversizeProviderReplyFitUnderTheCap) {
    // Two signed catalogs of 300 KB each travel as Base64 inside one save.
    TunnelProviderManager manager;
    manager.protocolConfiguration.emplace();
    manager.protocolConfiguration->providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    manager.protocolConfiguration->providerConfiguration = PropertyList{
        {"nodeCatalog", Bytes(300'000, 0x7b)},
        {"smartNodeCatalog", Bytes(300'000, 0x7d)},
    };
    // Base64 turns 3 bytes into 4 characters, so each 300,000-byte catalog becomes 400,000 and the
    // two take 800,000 characters.
    EXPECT_NO_THROW(tunnelhost::encodeMessage(Json{{"id", 1}, {"op", "save"}, {"configuration", manager.toJson()}}));
    // A reply one byte over the app's 60,000-byte limit still reaches the app,
    // so the app's own check is what refuses it.
    Json reply = tunnelhost::okReply(7);
    // 60,001 bytes become 80,004 characters of Base64, padding included.
    reply["reply"] = base64::encode(Bytes(60'001, 'r'));
    TunnelHostStreamParser parser;
    parser.append(tunnelhost::encodeMessage(reply));
    auto item = parser.next();
    ASSERT_TRUE(std::holds_alternative<TunnelHostStreamParser::Message>(item));
    EXPECT_EQ(base64::decode(std::get<TunnelHostStreamParser::Message>(item).json["reply"].get<std::string>())->size(),
              60'001u);
    // The string alone is as long as the limit, so the JSON around it takes the message 8 bytes
    // over and the encoder refuses it.
    EXPECT_THROW(tunnelhost::encodeMessage(Json{{"p", std::string(tunnelhost::maxMessageSize, 'x')}}), Error);
}

}  // namespace
}  // namespace qm
