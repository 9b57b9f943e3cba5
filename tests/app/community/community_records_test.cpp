/*
 * Checks how community JSON becomes records and turns back into JSON, using PimAPI's coder
 * throughout so that its date rule applies. Small builders return a complete author, comment and
 * post; two helpers remove or replace one field in a copy, and the decoding helpers give back
 * either the record or just whether it was accepted. A table of such variations pins which fields
 * may be missing or null and which types are refused. The other tests cover nested values,
 * encoding and the errors that bad dates produce.
 */
#include <gtest/gtest.h>

#include "app/community/model/community_records.hpp"
#include "app/community/model/pim_api.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

using Json = json::Json;

Json author() { return {{"id", "u1"}, {"username", "murka"}, {"displayName", "Мурка"}, {"avatar", "av-1"}}; }
Json comment() {
    return {{"id", "c1"},          {"postID", "p1"}, {"text", "мяу"}, {"createdAt", "2025-03-01T10:15:30Z"},
            {"author", author()}, {"mine", false}};
}
// The post's date has a fraction while its comment's has none, so decoding one post already
// exercises both forms.
Json post() {
    return {{"id", "p1"},           {"name", "Барсик"}, {"title", "t"},         {"caption", "c"},
            {"mood", "sleepy"},     {"asset", ""},      {"createdAt", "2025-03-01T10:15:30.250Z"},
            {"author", author()},   {"likeCount", 3},   {"liked", true},        {"commentCount", 1},
            {"mine", false},        {"commentPreview", Json::array({comment()})}};
}

template <class T>
T decode(const Json& value) {
    return json::decode<T>(value, PimAPI::coder());
}

// Only an Error counts as a refusal; any other exception passes through and fails the test instead
// of looking like a rejected record.
template <class T>
bool decodes(const Json& value) {
    try {
        decode<T>(value);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// The value is taken by copy, so the change stays in the returned object.
Json without(Json value, const std::string& key) {
    value.erase(key);
    return value;
}
// Adds the key or replaces its value. Passing nullptr keeps the key with a JSON null, which the
// rules treat differently from a missing key made by without().
Json with(Json value, const std::string& key, Json field) {
    value[key] = std::move(field);
    return value;
}

TEST(CommunityRecordsTest, APostDecodesWithItsNestedRecords) {
    // A key the record does not know must be ignored, so a server can add fields without breaking
    // this client.
    const auto p = decode<CommunityPost>(with(post(), "serverAdded", "ignored"));
    EXPECT_EQ(p.author.avatar, "av-1");
    EXPECT_EQ(p.likeCount, 3);
    ASSERT_TRUE(p.commentPreview.has_value());
    EXPECT_EQ((*p.commentPreview)[0].createdAt, *iso8601::parse("2025-03-01T10:15:30Z"));
    EXPECT_EQ(p.createdAt, *iso8601::parse("2025-03-01T10:15:30.250Z"));
    // This is 2^53 + 1, which a double cannot hold: a decoder going through floating point would
    // give 9007199254740992.
    EXPECT_EQ(decode<CommunityPost>(with(post(), "likeCount", 9007199254740993LL)).likeCount, 9007199254740993LL);
}

TEST(CommunityRecordsTest, RequiredOptionalNullAndTypeRulesFollowEachTable) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing, and it lets rows
        // that decode different record types share one table.
        bool (*check)();
        bool decodes;
    };
    const Case cases[] = {
        {"post without commentPreview", [] { return decodes<CommunityPost>(without(post(), "commentPreview")); }, true},
        {"post with null commentPreview", [] { return decodes<CommunityPost>(with(post(), "commentPreview", nullptr)); }, true},
        {"post without mine", [] { return decodes<CommunityPost>(without(post(), "mine")); }, false},
        {"post with null asset", [] { return decodes<CommunityPost>(with(post(), "asset", nullptr)); }, false},
        {"likeCount 3.5", [] { return decodes<CommunityPost>(with(post(), "likeCount", 3.5)); }, false},
        {"likeCount as text", [] { return decodes<CommunityPost>(with(post(), "likeCount", "3")); }, false},
        {"liked 1", [] { return decodes<CommunityPost>(with(post(), "liked", 1)); }, false},
        {"author without username", [] { return decodes<PimAuthor>(without(author(), "username")); }, false},
        {"author with null avatar", [] { return decodes<PimAuthor>(with(author(), "avatar", nullptr)); }, true},
        {"comment without postID", [] { return decodes<CommunityComment>(without(comment(), "postID")); }, false},
        {"feed page without categories",
         [] { return decodes<PimFeedResponse>(Json{{"posts", Json::array({post()})}, {"next", ""}}); }, true},
        {"feed page without next", [] { return decodes<PimFeedResponse>(Json{{"posts", Json::array()}}); }, false},
        {"feed page holding a post without mine",
         [] { return decodes<PimFeedResponse>(Json{{"posts", Json::array({without(post(), "mine")})}, {"next", ""}}); },
         false},
        {"profile answer without accountEmail",
         [] {
             return decodes<PimProfileResponse>(
                 Json{{"profile", {{"username", "u"}, {"displayName", "d"}, {"bio", ""}}}, {"blocked", Json::array()}});
         },
         true},
        {"profile answer without blocked",
         [] { return decodes<PimProfileResponse>(Json{{"profile", {{"username", "u"}, {"displayName", "d"}, {"bio", ""}}}}); },
         false},
        {"profile without bio", [] { return decodes<PimProfile>(Json{{"username", "u"}, {"displayName", "d"}}); }, false},
        {"comments", [] { return decodes<PimCommentsResponse>(Json{{"comments", Json::array({comment()})}}); }, true},
        {"ok", [] { return decodes<PimOK>(Json{{"ok", false}}); }, true},
        {"ok missing", [] { return decodes<PimOK>(Json::object()); }, false},
        {"not an object", [] { return decodes<PimOK>(Json::array()); }, false},
    };
    // The row's name is printed on a mismatch, and the loop goes on, so one run shows all the rows
    // that differ.
    for (const auto& c : cases) EXPECT_EQ(c.check(), c.decodes) << c.name;
}

TEST(CommunityRecordsTest, EncodableRecordsLeaveAbsentOptionalsOut) {
    // The null avatar is read as absent, and encoding then drops the key instead of writing null
    // back.
    PimAuthor a = decode<PimAuthor>(with(author(), "avatar", nullptr));
    EXPECT_EQ(json::encodeText(a, PimAPI::coder()), R"({"id":"u1","username":"murka","displayName":"Мурка"})");
    const PimProfile profile{"u", "d", "b", std::nullopt};
    EXPECT_EQ(json::encodeText(profile, PimAPI::coder()), R"({"username":"u","displayName":"d","bio":"b"})");
    // Whole seconds: how encoded dates look is this client's choice.
    const auto p = decode<CommunityPost>(with(without(post(), "commentPreview"), "createdAt", "2025-03-01T10:15:30Z"));
    // Compared by decoding again rather than as text, so the test does not fix the format of
    // encoded dates.
    const Json encoded = json::encode(p, PimAPI::coder());
    EXPECT_FALSE(encoded.contains("commentPreview"));
    EXPECT_EQ(decode<CommunityPost>(encoded), p);
    const auto c = decode<CommunityComment>(comment());
    EXPECT_EQ(decode<CommunityComment>(json::encode(c, PimAPI::coder())), c);
}

TEST(CommunityRecordsTest, DatesFollowTheCommunityRule) {
    // The fraction must survive: .250 becomes a quarter second, which a double holds exactly, so
    // equality is a fair check.
    EXPECT_EQ(decode<CommunityComment>(with(comment(), "createdAt", "2025-03-01T10:15:30.250Z")).createdAt,
              Date::fromUnix(1740824130.25));
    // 13:15:30 at +03:00 is 10:15:30 UTC, the same instant as above without the fraction.
    EXPECT_EQ(decode<CommunityComment>(with(comment(), "createdAt", "2025-03-01T13:15:30+03:00")).createdAt,
              Date::fromUnix(1740824130));
    // In order: no time, a blank instead of the T, no zone, and no date at all. Each must fail
    // with the fixed message text instead of the decoder's own error.
    for (const char* text : {"2025-03-01", "2025-03-01 10:15:30Z", "2025-03-01T10:15:30", "yesterday"}) {
        SCOPED_TRACE(text);
        try {
            decode<CommunityComment>(with(comment(), "createdAt", text));
            ADD_FAILURE() << "decoded";
        } catch (const Error& error) {
            EXPECT_TRUE(OstaError::isMessage(error));
            EXPECT_EQ(error.text(), PimTexts::invalidDate);
        }
    }
    // A date that is no string fails with the decoder's own error.
    try {
        // The number is a valid Unix time for the comment's date, so it is refused for its type
        // alone, before the rule for date text applies. The error's domain tells the two failures
        // apart.
        decode<CommunityComment>(with(comment(), "createdAt", 1740824130));
        ADD_FAILURE() << "decoded";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), ErrorDomain::json);
    }
}

}  // namespace
}  // namespace qm
