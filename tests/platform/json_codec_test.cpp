/*
 * Checks the codec that maps structs to JSON through their jsonFields lists. Sample and Inner
 * together cover integers, bytes, dates, URLs, optionals and nested lists. Most tests decode a
 * text into Sample, then compare its fields, encode it again or expect an Error with a given code.
 * The coder argument selects the date form: plain numbers by default, ISO text for the service
 * form. Nesting depth and non-finite numbers have tests of their own.
 */
#include <gtest/gtest.h>

#include "platform/core/json_codec.hpp"

namespace qm {
namespace {

struct Inner {
    std::string name;
    std::optional<Date> at;
    // Pairs each JSON key with a member. The order of this list is the order of the encoded keys.
    static constexpr auto jsonFields() {
        return std::tuple{json::field("name", &Inner::name), json::field("at", &Inner::at)};
    }
};

struct Sample {
    std::string id;
    // The member's type sets the accepted range, which is why 65536 and -1 are refused below.
    std::uint16_t port = 0;
    std::int64_t count = 0;
    Bytes data;
    Date when;
    std::optional<bool> flag;
    std::vector<Inner> inner;
    std::optional<Url> url;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Sample::id),       json::field("port", &Sample::port),
                          json::field("count", &Sample::count), json::field("data", &Sample::data),
                          json::field("when", &Sample::when),   json::field("flag", &Sample::flag),
                          json::field("inner", &Sample::inner), json::field("url", &Sample::url)};
    }
};

// Holds an unknown key, an explicit null for flag, and no url. Bytes travel as base64: "AAEC"
// stands for 0, 1, 2.
const char* const validPlatform =
    R"({"zzz":1,"id":"a","port":443,"count":-5,"data":"AAEC","when":12.5,"flag":null,"inner":[{"name":"n"}]})";

TEST(JsonCodec, DecodesStrictlyAndIgnoresUnknownKeys) {
    auto s = json::decodeText<Sample>(validPlatform);
    EXPECT_EQ(s.id, "a");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.count, -5);
    EXPECT_EQ(s.data, (Bytes{0, 1, 2}));
    EXPECT_EQ(s.when, Date{12.5});
    // The null flag and the missing url both decode to an empty optional.
    EXPECT_FALSE(s.flag);
    ASSERT_EQ(s.inner.size(), 1u);
    EXPECT_FALSE(s.inner[0].at);
    EXPECT_FALSE(s.url);
}

TEST(JsonCodec, EncodesInDeclarationOrderWithoutAbsentOptionals) {
    auto s = json::decodeText<Sample>(validPlatform);
    // The output is built from the struct alone, so the unknown key is gone and the null flag is
    // left out.
    EXPECT_EQ(json::encodeText(s),
              R"({"id":"a","port":443,"count":-5,"data":"AAEC","when":12.5,"inner":[{"name":"n"}]})");
    s.flag = true;
    s.inner[0].at = Date{0.125};
    EXPECT_EQ(json::encodeText(s),
              R"({"id":"a","port":443,"count":-5,"data":"AAEC","when":12.5,"flag":true,"inner":[{"name":"n","at":0.125}]})");
}

TEST(JsonCodec, RefusesBadInputWithADecodingError) {
    struct Case {
        std::string text;
        DecodingCode code;
    };
    // Lacks port and count on purpose. The cases call substr(9) to drop the leading "id":"a",
    // which is nine characters long with its comma, and put their own id, port and count in front.
    const std::string base = R"("id":"a","data":"AAEC","when":1,"inner":[])";
    // The code tells the kinds of failure apart. A missing required key is keyNotFound, null in a
    // required field is valueNotFound, and another JSON type is typeMismatch. A right type with an
    // unusable value, such as port 1.5 or base64 without its padding, is dataCorrupted, as is text
    // that is not valid JSON or UTF-8.
    const Case cases[] = {
        {"{" + base + "}", DecodingCode::keyNotFound},  // no port or count
        {R"({"id":"a","port":443,"count":1,"data":"AAEC","when":1})", DecodingCode::keyNotFound},
        {R"({"id":"a","port":65536,"count":1,)" + base.substr(9) + "}", DecodingCode::dataCorrupted},
        {R"({"id":"a","port":-1,"count":1,)" + base.substr(9) + "}", DecodingCode::dataCorrupted},
        {R"({"id":"a","port":1.5,"count":1,)" + base.substr(9) + "}", DecodingCode::dataCorrupted},
        {R"({"id":"a","port":"1","count":1,)" + base.substr(9) + "}", DecodingCode::typeMismatch},
        {R"({"id":null,"port":1,"count":1,)" + base.substr(9) + "}", DecodingCode::valueNotFound},
        {R"({"id":"a","port":1,"count":1,"data":"AAE","when":1,"inner":[]})", DecodingCode::dataCorrupted},
        {R"({"id":"a","port":1,"count":1,"data":"AA=C","when":1,"inner":[]})", DecodingCode::dataCorrupted},
        {R"({"id":"a","port":1,"count":1,"data":"AA\nC","when":1,"inner":[]})", DecodingCode::dataCorrupted},
        {R"({"id":"a","port":1,"count":1,"data":"","when":"2026-03-01T12:00:00Z","inner":[]})", DecodingCode::typeMismatch},
        {R"({"id":"a","port":1,"count":1,"data":"","when":1,"inner":[{}]})", DecodingCode::keyNotFound},
        {R"({"id":"a","port":1,"count":1,"data":"","when":1,"inner":[],"url":"ht tp://x"})", DecodingCode::dataCorrupted},
        {R"({"id":"a",)", DecodingCode::dataCorrupted},
        {R"([1,2])", DecodingCode::typeMismatch},
        {"{\"id\":\"\xff\",\"port\":1}", DecodingCode::dataCorrupted},
    };
    for (const auto& c : cases) {
        try {
            json::decodeText<Sample>(c.text);
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.domain(), ErrorDomain::json) << c.text;
            EXPECT_EQ(e.code(), static_cast<std::int64_t>(c.code)) << c.text << " -> " << e.text();
        }
    }
}

TEST(JsonCodec, IntegralFloatsAndInt64Extremes) {
    // 8.0 has no fractional part, so it fits an integer field, unlike the 1.5 refused above.
    auto s = json::decodeText<Sample>(
        R"({"id":"a","port":8.0,"count":-9223372036854775808,"data":"","when":0,"inner":[]})");
    EXPECT_EQ(s.port, 8);
    EXPECT_EQ(s.count, INT64_MIN);
    // One more than the largest int64: it must be refused, not wrapped round to INT64_MIN.
    EXPECT_THROW(json::decodeText<Sample>(
                     R"({"id":"a","port":8,"count":9223372036854775808,"data":"","when":0,"inner":[]})"),
                 Error);
}

TEST(JsonCodec, ServiceFormUsesIsoDates) {
    const auto coder = json::Coder::service();
    auto s = json::decodeText<Sample>(
        R"({"id":"a","port":1,"count":1,"data":"","when":"2026-03-01T12:00:00.250Z","inner":[]})", coder);
    EXPECT_DOUBLE_EQ(s.when.unixSeconds(), 1772366400.25);
    // The default service form writes whole seconds, so the .250 that was read is dropped. The
    // milliseconds form below keeps it.
    EXPECT_NE(json::encodeText(s, coder).find(R"("when":"2026-03-01T12:00:00Z")"), std::string::npos);
    EXPECT_NE(json::encodeText(s, json::Coder::service(json::DateText::milliseconds))
                  .find(R"("when":"2026-03-01T12:00:00.250Z")"),
              std::string::npos);
    // A number is the decoder's type error; a bad text is the coder's own error.
    EXPECT_THROW(json::decodeText<Sample>(R"({"id":"a","port":1,"count":1,"data":"","when":5,"inner":[]})", coder),
                 Error);
    auto strict = coder;
    // Replaces the error raised for date text that does not parse. "2026-03-01" is a string, so it
    // passes the type check and fails only as a date.
    strict.badDate = [] { return Error("test", 7, "bad date"); };
    try {
        json::decodeText<Sample>(R"({"id":"a","port":1,"count":1,"data":"","when":"2026-03-01","inner":[]})", strict);
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(e.is("test", 7));
    }
}

TEST(JsonCodec, PlatformDatesRoundTripExactly) {
    auto s = json::decodeText<Sample>(validPlatform);
    s.when = Date{794012345.123456789};
    // Exact equality requires the encoder to write enough digits to restore the same double.
    EXPECT_EQ(json::decodeText<Sample>(json::encodeText(s)).when, s.when);
}

TEST(JsonCodec, NestingDeeperThanTheLimitIsRefusedAtParseTime) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // 256 levels is the deepest nesting accepted. The size is 1 because the outer array holds one
    // element.
    EXPECT_EQ(json::parse(nested(256, '[', ']')).size(), 1u);
    // Brackets inside strings open nothing, escaped quotes do not end a string.
    const std::string quoted = "\"\\\"" + std::string(1000, '[') + "\"";
    EXPECT_TRUE(json::parse(quoted).is_string());
    // One outer array plus 255 levels is exactly the limit, so counting any bracket from the
    // string would make this fail.
    EXPECT_TRUE(json::parse("[" + quoted + "," + nested(255, '[', ']') + "]").is_array());
    // 257 is the first depth refused. The last two inputs mix arrays and objects, which count
    // toward the same limit.
    for (const std::string& deep : {nested(257, '[', ']'), nested(60'000, '[', ']'),
                                    std::string(300, '[') + "{", "[{\"a\":" + nested(300, '[', ']') + "}]"}) {
        try {
            json::parse(deep);
            ADD_FAILURE() << "parsed " << deep.size() << " bytes";
        } catch (const Error& e) {
            EXPECT_TRUE(e.is(ErrorDomain::json, static_cast<std::int64_t>(DecodingCode::dataCorrupted))) << e.text();
        }
    }
    // The deep value sits under a key that Sample does not have, yet it is still refused: the
    // limit applies before fields are matched.
    EXPECT_THROW(json::decodeText<Sample>(R"({"id":"a","x":)" + nested(400, '[', ']') + "}"), Error);
}

TEST(JsonCodec, NonFiniteNumbersAndDatesAreEncodingErrors) {
    struct Measured {
        double value = 0;
        static constexpr auto jsonFields() { return std::tuple{json::field("value", &Measured::value)}; }
    };
    auto s = json::decodeText<Sample>(validPlatform);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // JSON has no number for NaN or infinity, so encoding must fail instead of writing something
    // else.
    for (const double bad : {std::nan(""), infinity, -infinity}) {
        s.when = Date{bad};
        // One coder writes dates as numbers and the other as text, so both forms have to refuse
        // the value.
        for (const auto& coder : {json::Coder::platform(), json::Coder::service()}) {
            try {
                json::encodeText(s, coder);
                ADD_FAILURE() << "encoded " << bad;
            } catch (const Error& e) {
                EXPECT_TRUE(e.is(ErrorDomain::json, json::invalidValueCode)) << e.text();
            }
        }
        // A plain double member follows the same rule as a date.
        EXPECT_THROW(json::encodeText(Measured{bad}), Error);
    }
}

}  // namespace
}  // namespace qm
