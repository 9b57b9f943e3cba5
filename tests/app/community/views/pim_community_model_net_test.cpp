// The community model against the fake community service over pinned HTTPS
// on loopback: the feed and its paging, filters and categories, the stale
// answers, the profile, likes, deletions, hidden authors, the avatar and the
// likes kept on the device.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include "shared/controlplane/access_api_request_rules.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/app/community/views/community_model_fixture.hpp"

namespace qm {
namespace {

using test::CommunityModelFixture;
using test::FakePost;
using test::FakeReply;
using test::Gate;
using test::numberedPosts;

// A post of the fake service, changed by `change`.
FakePost post(std::string id, const std::function<void(FakePost&)>& change = {}) {
    FakePost made;
    made.id = std::move(id);
    // An empty std::function tests false, so post("p1") keeps the fake's defaults for the other
    // fields and changes just the id.
    if (change) change(made);
    return made;
}

// The username, bio and avatar stay at the fake's defaults. Without an accountEmail the field
// stays nullopt, which stands for an account whose answer carries no email.
test::FakeProfile profileOf(std::string displayName, std::optional<std::string> accountEmail = std::nullopt) {
    test::FakeProfile profile;
    profile.displayName = std::move(displayName);
    profile.accountEmail = std::move(accountEmail);
    return profile;
}

// Hiding an author needs no more than the id: the request body holds userID and blocked, and the
// names shown afterwards come from the service's profile answer.
PimAuthor authorWithID(std::string id) {
    PimAuthor author;
    author.id = std::move(id);
    return author;
}

// The feed query is compared as raw text, so the expected Cyrillic values have to go through the
// same percent-encoding as the app's requests.
std::string encoded(std::string_view text) { return AccessAPI::pathSegment(text); }
const std::string all = encoded("Все");

// Returns a copy of the row, so a test can change it and hand it back as a stale post without
// touching the list.
CommunityPost shown(PimCommunityModel& model, const std::string& id) {
    const int row = model.posts()->rowOf(id);
    EXPECT_GE(row, 0) << id;
    // EXPECT_GE records a failure but does not return. A row of -1 is therefore raised to 0 before
    // the cast, as -1 turned into size_t would be a huge index. On an empty list at(0) throws,
    // which also fails the test.
    return model.posts()->items().at(std::size_t(std::max(row, 0)));
}

// Builds a feed answer by hand, for cases the fake's own paging would not give, such as
// overlapping pages. `categories` is raw JSON text: "[]" sends an empty list, while "" leaves the
// key out altogether.
std::string feedJSON(const std::vector<std::string>& ids, const std::string& next,
                     const std::string& categories = "") {
    nlohmann::ordered_json answer;
    answer["posts"] = nlohmann::ordered_json::array();
    for (const auto& id : ids) {
        // The fake service's own record of a numbered post.
        answer["posts"].push_back(
            {{"id", id}, {"name", "Котик " + id}, {"title", ""}, {"caption", "Спит на солнце"}, {"mood", "Сони"},
             {"asset", ""}, {"createdAt", "2026-05-28T20:26:40.250Z"},
             {"author", {{"id", "u2"}, {"username", "cat_friend"}, {"displayName", "Друг котиков"}}},
             {"likeCount", 0}, {"liked", false}, {"commentCount", 0}, {"mine", false}});
    }
    answer["next"] = next;
    std::string text = answer.dump();
    // Inserts just before the closing brace, so {"posts":[],"next":""} with ["Сони"] becomes
    // {"posts":[],"next":"","categories":["Сони"]}.
    if (!categories.empty()) text.insert(text.size() - 1, ",\"categories\":" + categories);
    return text;
}

// --- Feed ---

TEST(PimCommunityModel, StartsWithTheInitialState) {
    CommunityModelFixture f;
    EXPECT_EQ(f.model.posts()->count(), 0);
    EXPECT_EQ(f.model.mode(), "feed");
    EXPECT_EQ(f.model.mood(), "Все");
    EXPECT_EQ(f.model.categories(), QStringList({"Сони", "В коробке", "Наблюдатели", "Игривые", "Другие"}));
    EXPECT_EQ(f.model.profile(), PimProfile{});
    EXPECT_FALSE(f.model.error());
    EXPECT_FALSE(f.model.loading());
    EXPECT_EQ(f.model.api().path(), "v1/access/cats/");
}

// With 60 posts and pages of 50, the first load ends at p50, whose id becomes the cursor. The
// second load sends it as `before` and gets p51 to p60, and an empty cursor then marks the end of
// the feed.
TEST(PimCommunityModel, LoadsTheFirstPageThenTheNextByItsCursor) {
    CommunityModelFixture f;
    f.community.addPosts(numberedPosts(60));
    QSignalSpy loading(&f.model, &PimCommunityModel::loadingChanged);

    f.await(f.model.load(false));
    EXPECT_EQ(f.model.posts()->count(), 50);
    EXPECT_EQ(f.shownIDs().front(), "p1");
    EXPECT_EQ(f.model.next(), "p50");
    EXPECT_FALSE(f.model.loading());
    EXPECT_EQ(loading.count(), 2);  // on, then off

    // The spies are made after the first load, so their counts cover the second page alone.
    QSignalSpy inserted(f.model.posts(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(f.model.posts(), &QAbstractItemModel::rowsRemoved);
    f.await(f.model.load(true));
    EXPECT_EQ(f.model.posts()->count(), 60);
    EXPECT_EQ(f.shownIDs().back(), "p60");
    EXPECT_EQ(f.model.next(), "");
    // The ten new posts come as one insert at the end.
    ASSERT_EQ(inserted.count(), 1);
    // The arguments of rowsInserted are parent, first and last, so rows 50 to 59 are the ten new
    // posts. A list rebuilt from scratch would start at row 0 and lose the reader's place.
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 50);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 59);
    EXPECT_EQ(removed.count(), 0);

    EXPECT_EQ(f.feedQueries(), (std::vector<std::string>{"q=&mood=" + all, "q=&mood=" + all + "&before=p50"}));
}

// Pins the exact query text, order included: q, mood, then liked or mine, then before. The feed
// and search modes add no flag of their own, and an empty search still sends q=.
TEST(PimCommunityModel, TheTabSearchAndMoodShapeTheQuery) {
    struct Case {
        const char* mode;
        const char* search;
        const char* mood;
        bool more;
        std::string query;
    };
    const std::vector<Case> cases{
        {"feed", "", "Все", false, "q=&mood=" + all},
        {"search", "рыжий кот", "Все", false, "q=" + encoded("рыжий кот") + "&mood=" + all},
        {"liked", "", "Сони", false, "q=&mood=" + encoded("Сони") + "&liked=1"},
        {"mine", "a&b", "Все", false, "q=a%26b&mood=" + all + "&mine=1"},
        // The cursor goes as it is, empty too.
        {"mine", "", "Все", true, "q=&mood=" + all + "&mine=1&before="},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps the query log at one entry, so the whole log can be
        // compared.
        CommunityModelFixture f;
        f.model.setMode(c.mode);
        f.model.setSearch(QString::fromUtf8(c.search));
        f.model.setMood(QString::fromUtf8(c.mood));
        // With `more` true and no page loaded yet, the cursor is still empty, which is how the
        // last case gets its bare before=.
        f.await(f.model.load(c.more));
        EXPECT_EQ(f.feedQueries(), std::vector<std::string>{c.query}) << c.mode;
    }
}

// New posts can shift the service's pages, so a page may repeat posts already on screen. Showing
// an id twice would break the lookup of rows by id that likes and deletions rely on.
TEST(PimCommunityModel, ANextPageAddsOnlyPostsNotShownYetInItsOrder) {
    CommunityModelFixture f;
    // failNext queues one canned reply for the next request to that path. Without an error status
    // it is an ordinary success, used here to dictate the posts.
    f.community.failNext("posts", FakeReply::json(feedJSON({"a", "b", "c"}, "c")));
    f.await(f.model.load(false));
    // Against a, b, c the answer c, d, a, e repeats c and a, so d and e are appended in the
    // answer's order. The cursor is taken from the answer, not worked out from the rows.
    f.community.failNext("posts", FakeReply::json(feedJSON({"c", "d", "a", "e"}, "e")));
    f.await(f.model.load(true));
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(f.model.next(), "e");
}

// A reload is applied as row changes and not as a model reset, so views keep the delegates and
// scroll position of the posts that stay.
TEST(PimCommunityModel, AReloadKeepsTheRowsOfPostsStillShown) {
    CommunityModelFixture f;
    f.community.addPosts(numberedPosts(5));
    f.await(f.model.load(false));

    QSignalSpy inserted(f.model.posts(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(f.model.posts(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(f.model.posts(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(f.model.posts(), &QAbstractItemModel::dataChanged);
    // From p1 p2 p3 p4 p5 to p1 p3 p6 p4: p5 and p2 leave, p6 goes in between p3 and p4, and the
    // other rows are neither moved nor rewritten.
    f.community.failNext("posts", FakeReply::json(feedJSON({"p1", "p3", "p6", "p4"}, "")));
    f.await(f.model.load(false));
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"p1", "p3", "p6", "p4"}));
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(inserted.count(), 1);  // p6
    EXPECT_EQ(removed.count(), 2);   // p5, then p2
    EXPECT_EQ(changed.count(), 0);   // the records of p1, p3 and p4 are unchanged
}

// A mood the service no longer offers would filter by something the chips can't show. The model
// goes back to "Все", drops the answer fetched for the old mood and asks again.
TEST(PimCommunityModel, ACategoryListWithoutTheChosenMoodResetsItAndLoadsOnceMore) {
    CommunityModelFixture f;
    f.model.setMood("В коробке");
    // Canned replies are used in the order they were queued: "old" answers the query for "В
    // коробке", "new" the repeat for "Все". Both lists contain the same categories, so the repeat
    // finds nothing more to reset and the loading ends.
    f.community.failNext("posts", FakeReply::json(feedJSON({"old"}, "", R"(["Сони","Игривые"])")));
    f.community.failNext("posts", FakeReply::json(feedJSON({"new"}, "", R"(["Сони","Игривые"])")));
    QSignalSpy inserted(f.model.posts(), &QAbstractItemModel::rowsInserted);
    f.await(f.model.load(false));

    EXPECT_EQ(f.model.mood(), "Все");
    EXPECT_EQ(f.model.categories(), QStringList({"Сони", "Игривые"}));
    EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"new"});
    EXPECT_EQ(inserted.count(), 1);  // the first answer's post was never shown
    EXPECT_EQ(f.feedQueries(), (std::vector<std::string>{"q=&mood=" + encoded("В коробке"), "q=&mood=" + all}));
    EXPECT_FALSE(f.model.loading());
}

TEST(PimCommunityModel, AnEmptyOrMissingCategoryListKeepsCategoriesAndMood) {
    // "[]" gives an answer with an empty list, "" an answer without the key. Both must count as no
    // news about categories, or the chips would vanish and the chosen mood would be reset.
    for (const std::string categories : {"[]", ""}) {
        CommunityModelFixture f;
        f.model.setMood("Наблюдатели");
        f.community.failNext("posts", FakeReply::json(feedJSON({"p1"}, "", categories)));
        f.await(f.model.load(false));
        EXPECT_EQ(f.model.mood(), "Наблюдатели");
        EXPECT_EQ(f.model.categories().size(), 5);
        // One query shows that the mood was kept without a second load.
        EXPECT_EQ(f.feedQueries().size(), 1u);
        EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"p1"});
    }
}

// Each load makes the earlier ones stale. An overtaken answer must not touch the posts, the cursor
// or `loading`, whether it comes before or after the answer that counts.
TEST(PimCommunityModel, OfTwoQuickLoadsOnlyTheSecondIsAppliedWhicheverAnswersFirst) {
    for (const bool firstAnswersFirst : {true, false}) {
        CommunityModelFixture f;
        auto first = std::make_shared<Gate>();
        auto second = std::make_shared<Gate>();
        // Replies and gates are queued separately but both in order, so the first request gets the
        // post "first" and waits on `first`, and the second gets the other pair.
        f.community.failNext("posts", FakeReply::json(feedJSON({"first"}, "1")));
        f.community.failNext("posts", FakeReply::json(feedJSON({"second"}, "2")));
        f.community.holdNext("posts", first);
        f.community.holdNext("posts", second);

        // start() runs the load without waiting for it, unlike await(). The request has to reach
        // the service before the second load starts, or the two could take each other's reply and
        // gate.
        auto a = f.start(f.model.load(false));
        ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 1; }));
        auto b = f.start(f.model.load(false));
        ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 2; }));

        (firstAnswersFirst ? first : second)->open();
        (firstAnswersFirst ? a : b).get();
        // The second load owns the list and `loading` until it ends.
        EXPECT_EQ(f.model.loading(), firstAnswersFirst);
        (firstAnswersFirst ? second : first)->open();
        a.get();
        b.get();
        EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"second"}) << firstAnswersFirst;
        EXPECT_EQ(f.model.next(), "2");
        EXPECT_FALSE(f.model.loading());
    }
}

// A failure is subject to the same rule as an answer: the load that is current may show its text,
// an overtaken one may not.
TEST(PimCommunityModel, AFailedLoadShowsItsTextAndAStaleFailureIsDropped) {
    CommunityModelFixture f;
    f.community.failNext("posts", FakeReply::json(R"({"error":"Лента отдыхает"})", 403));
    f.await(f.model.load(false));
    EXPECT_EQ(f.model.errorValue(), "Лента отдыхает");
    EXPECT_FALSE(f.model.loading());

    auto gate = std::make_shared<Gate>();
    f.community.failNext("posts", FakeReply::json(R"({"error":"Поздно"})", 403));
    f.community.holdNext("posts", gate);
    auto stale = f.start(f.model.load(false));
    // Waiting here makes sure the held load has taken both the canned 403 and the gate, so the
    // next load gets the fake's normal answer at once.
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 2; }));
    f.await(f.model.load(false));
    gate->open();
    stale.get();
    // Two texts could be left here, and neither may be: the first failure's is cleared by the
    // later successful load, and "Поздно" belongs to a load already overtaken.
    EXPECT_FALSE(f.model.error());
}

TEST(PimCommunityModel, NoEndpointAnsweringShowsTheTextTheFeedRetriesOn) {
    CommunityModelFixture f;
    // With no endpoint to try, the load fails before it reaches the service. The feed screen
    // recognises this failure by its text and retries it, so changing the wording here means
    // changing it there too.
    f.endpoints.clear();
    f.await(f.model.load(false));
    EXPECT_EQ(f.model.errorValue(), "Котики пока не могут связаться с сервером. Попробуйте ещё раз");
}

// A reset can't wait for a slow answer: it ends `loading` and empties the list right away, and
// also makes the running load stale, so that the old account's posts don't come back when the gate
// opens.
TEST(PimCommunityModel, AResetDuringALoadDropsItsAnswerAtOnce) {
    CommunityModelFixture f;
    f.community.addPosts(numberedPosts(3));
    f.await(f.model.load(false));
    f.model.setMode("mine");
    f.model.setSearch("кот");
    auto gate = std::make_shared<Gate>();
    f.community.holdNext("posts", gate);
    auto running = f.start(f.model.load(false));
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 2; }));
    ASSERT_TRUE(f.model.loading());

    f.model.reset();
    EXPECT_FALSE(f.model.loading());
    EXPECT_EQ(f.model.posts()->count(), 0);
    EXPECT_EQ(f.model.mode(), "feed");
    EXPECT_EQ(f.model.search(), "");
    gate->open();
    running.get();
    EXPECT_EQ(f.model.posts()->count(), 0);
    EXPECT_FALSE(f.model.loading());
}

// --- Profile ---

TEST(PimCommunityModel, LoadsTheProfileHiddenAuthorsAndEmail) {
    CommunityModelFixture f;
    test::FakeProfile murka = profileOf("Мурка", "murka@example.org");
    murka.username = "murka";
    murka.bio = "Люблю котиков";
    murka.avatar = "avatar0000000000001";
    f.community.setProfile(murka);
    f.community.addPosts({post("p1")});
    // Hiding an author reloads the profile as part of its work, so this one call also brings in
    // the names, avatar and email checked below.
    f.await(f.model.setBlocked(authorWithID("u2"), true));
    EXPECT_EQ(f.model.profile().displayName, "Мурка");
    EXPECT_EQ(f.model.profile().avatar, "avatar0000000000001");
    EXPECT_EQ(f.model.accountEmail(), "murka@example.org");
    ASSERT_EQ(f.model.blocked()->count(), 1);
    // The author was handed in with an id alone, so this name can only have come from the
    // service's answer.
    EXPECT_EQ(f.model.blocked()->items()[0].displayName, "Друг котиков");
    EXPECT_EQ(f.model.profileValue().value("bio").toString(), "Люблю котиков");

    // The default profile has no email. The old address must be cleared then and not kept, or the
    // account would show an email that is no longer its own.
    f.community.setProfile(test::FakeProfile{});
    f.await(f.model.loadProfile());
    EXPECT_EQ(f.model.accountEmail(), "");  // none in the answer
}

// The profile follows the feed's rule for overtaken requests, with the same steps: a failure that
// is shown, a held one, and a newer load that finishes first.
TEST(PimCommunityModel, AProfileFailureIsShownAndAStaleOneDropped) {
    CommunityModelFixture f;
    f.community.failNext("profile", FakeReply::json(R"({"error":"Профиль недоступен"})", 403));
    f.await(f.model.loadProfile());
    EXPECT_EQ(f.model.errorValue(), "Профиль недоступен");

    auto gate = std::make_shared<Gate>();
    f.community.failNext("profile", FakeReply::json(R"({"error":"Поздно"})", 403));
    f.community.holdNext("profile", gate);
    auto stale = f.start(f.model.loadProfile());
    ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("profile") == 2; }));
    f.community.setProfile(profileOf("Новое"));
    f.await(f.model.loadProfile());
    gate->open();
    stale.get();
    EXPECT_FALSE(f.model.error());
    EXPECT_EQ(f.model.profile().displayName, "Новое");
}

// --- Likes ---

TEST(PimCommunityModel, ALikeRunsOncePerPostAndReplacesItsRow) {
    // The post's id is in `changing` from the start of the request to its end. That mark both
    // blocks a second request for the post and tells its row to show the change through
    // ChangingRole.
    CommunityModelFixture f;
    f.community.addPosts({post("p1", [](FakePost& p) { p.likeCount = 3; }), post("p2")});
    f.await(f.model.load(false));
    auto gate = std::make_shared<Gate>();
    f.community.holdNext("posts/p1/like", gate);
    QSignalSpy changed(f.model.posts(), &QAbstractItemModel::dataChanged);

    auto like = f.start(f.model.toggleLike(shown(f.model, "p1"), false));
    ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("posts/p1/like") == 1; }));
    EXPECT_TRUE(f.model.changing().contains("p1"));
    EXPECT_TRUE(f.model.posts()->index(0).data(PimPostListModel::ChangingRole).toBool());
    // A second toggle while the first runs sends nothing.
    f.await(f.model.toggleLike(shown(f.model, "p1"), false));
    gate->open();
    like.get();

    // The count is read after the gate opened and the first like ended, so a request from the
    // second toggle would have been seen.
    EXPECT_EQ(f.requestsTo("posts/p1/like"), 1u);
    // The body names the wanted state instead of asking for a flip, so the result does not depend
    // on what the service held before.
    EXPECT_EQ(f.plane.requests(std::string(test::FakeCommunity::base) + "posts/p1/like")[0].body, R"({"liked":true})");
    EXPECT_TRUE(shown(f.model, "p1").liked);
    // The fake started at 3 likes and answers with 4. The whole row is replaced by the post in
    // that answer.
    EXPECT_EQ(shown(f.model, "p1").likeCount, 4);
    EXPECT_TRUE(f.model.changing().empty());
    // A lower bound, so that further updates of the row don't break the test.
    EXPECT_GE(changed.count(), 3);  // changing on, the new record, changing off
}

TEST(PimCommunityModel, LikeOnlyNeverUnlikes) {
    CommunityModelFixture f;
    f.community.addPosts({post("p1",
                               [](FakePost& p) {
                                   p.likeCount = 1;
                                   p.liked = true;
                               }),
                          post("p2")});
    f.await(f.model.load(false));
    // The second argument means like only. p1 is already liked, and where a plain toggle would
    // take the like back, this sends nothing.
    f.await(f.model.toggleLike(shown(f.model, "p1"), true));
    EXPECT_EQ(f.requestsTo("posts/p1/like"), 0u);

    // The current copy in the list decides, not the stale one handed in.
    CommunityPost stale = shown(f.model, "p2");
    // The copy claims a like that the list's own p2 does not have. Trusting the copy would send
    // nothing, so the request below shows that the model looks the post up by id.
    stale.liked = true;
    f.await(f.model.toggleLike(stale, true));
    EXPECT_EQ(f.requestsTo("posts/p2/like"), 1u);
    EXPECT_TRUE(shown(f.model, "p2").liked);
}

// The liked tab is a list of liked posts, so an unliked one no longer belongs there. In the feed
// the same post keeps its row and just goes from 2 likes to 1.
TEST(PimCommunityModel, UnlikingInTheLikedTabRemovesThePostElsewhereItStays) {
    for (const QString mode : {"liked", "feed"}) {
        CommunityModelFixture f;
        f.community.addPosts({post("p1",
                                   [](FakePost& p) {
                                       p.likeCount = 2;
                                       p.liked = true;
                                   }),
                              post("p2", [](FakePost& p) { p.liked = true; })});
        f.model.setMode(mode);
        f.await(f.model.load(false));
        f.await(f.model.toggleLike(shown(f.model, "p1"), false));
        if (mode == "liked") {
            EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"p2"});
        } else {
            EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"p1", "p2"}));
            EXPECT_FALSE(shown(f.model, "p1").liked);
            EXPECT_EQ(shown(f.model, "p1").likeCount, 1);
        }
    }
}

TEST(PimCommunityModel, AFailedLikeShowsItsTextAndEndsTheRequest) {
    CommunityModelFixture f;
    f.community.addPosts({post("p1")});
    f.await(f.model.load(false));
    f.community.failNext("posts/p1/like", FakeReply::json(R"({"error":"Слишком много лайков"})", 429));
    f.await(f.model.toggleLike(shown(f.model, "p1"), false));
    EXPECT_EQ(f.model.errorValue(), "Слишком много лайков");
    EXPECT_FALSE(shown(f.model, "p1").liked);
    // The id has to leave `changing` on failure too, or the post could not be liked again.
    EXPECT_TRUE(f.model.changing().empty());
}

// A like that answers after the account changed would overwrite the new
// account's copy of the post: it is dropped, answer and failure alike.
TEST(PimCommunityModel, ALikeThatEndsAfterAResetIsDropped) {
    for (const bool fails : {false, true}) {
        CommunityModelFixture f;
        f.community.addPosts({post("p1", [](FakePost& p) { p.likeCount = 5; })});
        f.await(f.model.load(false));
        auto gate = std::make_shared<Gate>();
        // The failing case queues a 403 behind the same gate, so both endings arrive after the new
        // feed is on screen.
        if (fails) f.community.failNext("posts/p1/like", FakeReply::json(R"({"error":"Старый аккаунт"})", 403));
        f.community.holdNext("posts/p1/like", gate);
        auto like = f.start(f.model.toggleLike(shown(f.model, "p1"), false));
        ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("posts/p1/like") == 1; }));

        f.model.reset();
        // The next account's feed, where p1 is not liked.
        f.community.failNext("posts", FakeReply::json(feedJSON({"p1"}, "")));
        f.await(f.model.load(false));
        gate->open();
        like.get();
        EXPECT_FALSE(shown(f.model, "p1").liked);
        // The late answer would have made the post liked with 6 likes, from the old account's 5.
        // The new feed says 0 and that has to stay.
        EXPECT_EQ(shown(f.model, "p1").likeCount, 0);
        EXPECT_FALSE(f.model.error());
        EXPECT_TRUE(f.model.changing().empty());
    }
}

// --- Deletion and hidden authors ---

TEST(PimCommunityModel, DeletingAPostRemovesItsRowAndItsCachedPhoto) {
    CommunityModelFixture f;
    f.community.addPosts({post("p1", [](FakePost& p) { p.mine = true; }), post("p2")});
    // The photo is stored under the very path the model asks for, because that path is also what
    // ties the cached copy to the post.
    const Bytes photo = test::jpegOf(40, 30);
    f.community.putPhoto("posts/p1/image", std::string(photo.begin(), photo.end()));
    f.await(f.model.load(false));
    f.await(f.model.remotePhotos()->bytes("posts/p1/image"));
    // Two reads but one request: the second came from the cache. Without this check the repeated
    // request after the deletion would prove nothing.
    f.await(f.model.remotePhotos()->bytes("posts/p1/image"));
    EXPECT_EQ(f.requestsTo("posts/p1/image"), 1u);

    f.await(f.model.deletePost(shown(f.model, "p1")));
    EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"p2"});
    EXPECT_EQ(f.plane.requests(std::string(test::FakeCommunity::base) + "posts/p1/delete")[0].body, "{}");
    f.await(f.model.remotePhotos()->bytes("posts/p1/image"));
    // The deletion dropped the cached photo, so the same path has to go to the service again.
    EXPECT_EQ(f.requestsTo("posts/p1/image"), 2u);

    // A refused deletion must leave the row where it is, as the row is removed on the service's
    // answer and not in advance.
    f.community.failNext("posts/p2/delete", FakeReply::json(R"({"error":"Чужой пост"})", 403));
    f.await(f.model.deletePost(shown(f.model, "p2")));
    EXPECT_EQ(f.model.errorValue(), "Чужой пост");
    EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"p2"});
}

TEST(PimCommunityModel, HidingAnAuthorReloadsTheProfileThenTheFeed) {
    CommunityModelFixture f;
    // p2 is given an author of its own, so hiding u3 removes p2 and leaves p1, which keeps the
    // fake's default author.
    f.community.addPosts({post("p1"), post("p2", [](FakePost& p) {
                              p.author.id = "u3";
                              p.author.displayName = "Кот";
                          })});
    f.await(f.model.load(false));
    f.await(f.model.setBlocked(shown(f.model, "p2").author, true));

    const auto block = f.plane.requests(std::string(test::FakeCommunity::base) + "block");
    ASSERT_EQ(block.size(), 1u);
    // Parsed before comparing, so the order of the keys in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(block[0].body), nlohmann::json({{"userID", "u3"}, {"blocked", true}}));
    EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"p1"});
    ASSERT_EQ(f.model.blocked()->count(), 1);
    EXPECT_EQ(f.model.blocked()->items()[0].id, "u3");
    // The profile came before the feed.
    std::vector<std::string> order;
    // Cuts off the service's common base, which leaves names such as "block". The path holds no
    // query, so a feed request reads just "posts".
    for (const auto& request : f.plane.requests()) order.push_back(request.path().substr(test::FakeCommunity::base.size()));
    // The log begins with the load made before the hiding, so the last three of its four entries
    // are compared. The order matters, as the hidden list must be current before the feed is shown
    // without that author.
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"block", "profile", "posts"}));

    // Showing the author again takes the same way back: the profile empties the hidden list, then
    // the feed reload brings p2 in.
    f.await(f.model.setBlocked(f.model.blocked()->items()[0], false));
    EXPECT_EQ(f.model.blocked()->count(), 0);
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"p1", "p2"}));

    f.community.failNext("block", FakeReply::json(R"({"error":"Нельзя"})", 400));
    f.await(f.model.setBlocked(authorWithID("u3"), true));
    EXPECT_EQ(f.model.errorValue(), "Нельзя");
}

// --- Avatar ---

TEST(PimCommunityModel, UploadsAndRemovesTheAvatarThenReloadsTheFeed) {
    CommunityModelFixture f;
    // These bytes are no real picture. They only have to arrive unchanged, as the model sends them
    // as the raw request body with an image type and not wrapped in JSON.
    const Bytes jpeg = toBytes(std::string("\xFF\xD8 not checked here \xFF\xD9"));
    f.await(f.model.setAvatar(jpeg));
    const auto upload = f.plane.requests(std::string(test::FakeCommunity::base) + "profile/avatar");
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0].header("Content-Type"), "image/jpeg");
    EXPECT_EQ(upload[0].body, std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(f.model.profile().avatar, "avatar00000000000001");
    // The feed shows authors with their avatars, so each change of the avatar, the removal
    // included, is followed by one feed load.
    EXPECT_EQ(f.feedQueries().size(), 1u);

    // nullopt means remove the avatar. It goes to a path of its own with an empty JSON object as
    // the body.
    f.await(f.model.setAvatar(std::nullopt));
    EXPECT_EQ(f.plane.requests(std::string(test::FakeCommunity::base) + "profile/avatar/delete")[0].body, "{}");
    EXPECT_FALSE(f.model.profile().avatar);
    EXPECT_EQ(f.feedQueries().size(), 2u);
}

// A profile loaded or reset during an upload is newer than what the upload will answer. The change
// ends as cancelled, so its caller can tell that from a failure and has no text to show.
TEST(PimCommunityModel, AnAvatarChangeOvertakenByAProfileLoadOrResetIsCancelled) {
    for (const bool byReset : {false, true}) {
        CommunityModelFixture f;
        f.community.setProfile(profileOf("Мурка"));
        auto gate = std::make_shared<Gate>();
        // The canned answer carries a name used nowhere else in the test, so applying the late
        // profile would show at once.
        f.community.failNext("profile/avatar",
                             FakeReply::json(R"({"username":"a","displayName":"Из аватара","bio":"","avatar":"x"})"));
        f.community.holdNext("profile/avatar", gate);
        auto change = f.start(f.model.setAvatar(toBytes(std::string("jpeg"))));
        ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("profile/avatar") == 1; }));
        if (byReset) {
            f.model.reset();
        } else {
            f.await(f.model.loadProfile());
        }
        gate->open();
        const auto failure = change.failure();
        EXPECT_TRUE(isCancellation(failure));
        EXPECT_EQ(f.model.profile().displayName, byReset ? "" : "Мурка");
        // An overtaken change must not go on to its feed reload either.
        EXPECT_EQ(f.feedQueries().size(), 0u);
        EXPECT_FALSE(f.model.error());
    }
}

// The caller that picked the photo gets the error as an exception and decides how to show it. The
// model's own error stays empty, so the feed's banner does not appear for it.
TEST(PimCommunityModel, AFailedAvatarUploadIsThrownAndNotShown) {
    CommunityModelFixture f;
    f.community.failNext("profile/avatar", FakeReply::json(R"({"error":"Слишком большое фото"})", 413));
    try {
        f.await(f.model.setAvatar(toBytes(std::string("jpeg"))));
        // Reached only if the upload ends without an exception.
        FAIL() << "succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), "Слишком большое фото");
    }
    EXPECT_FALSE(f.model.error());
}

// --- Likes kept on the device ---

TEST(PimCommunityModel, MigratesLocalLikesInOrderStoppingAtTheFirstFailure) {
    struct Case {
        const char* stored;
        std::vector<std::string> sent;
        bool failSecond;
        bool keyStays;
    };
    // In the first case ",p1,,cat-sun,p2," comes down to p1 and p2, and the key is removed. In the
    // second nothing is left to send, so the key stays and the feed is not loaded. In the third p2
    // fails, so p3 is not sent and the key stays.
    const std::vector<Case> cases{
        {",p1,,cat-sun,p2,", {"p1", "p2"}, false, false},
        {"cat-sun,cat-box,cat-window", {}, false, true},
        {"p1,p2,p3", {"p1", "p2"}, true, true},
    };
    for (const auto& c : cases) {
        CommunityModelFixture f;
        f.community.addPosts(numberedPosts(3));
        f.defaults.setString(PimCommunityModel::likedCatsKey, c.stored);
        if (c.failSecond) f.community.failNext("posts/p2/like", FakeReply::json(R"({"error":"Нет"})", 400));
        // failure() waits for the run to end and hands back its exception, or an empty one, so the
        // passing and failing cases share the same code.
        const auto failure = f.start(f.model.migrateLocalLikes()).failure();
        EXPECT_EQ(bool(failure), c.failSecond) << c.stored;

        std::vector<std::string> sent;
        for (const auto& request : f.plane.requests()) {
            if (request.path().ends_with("/like")) {
                EXPECT_EQ(request.body, R"({"liked":true})");
                // The 6 skips "posts/" after the base and the 2 takes the id, so posts/p2/like
                // gives "p2". This holds for two-character ids, such as those of the three posts
                // here.
                sent.push_back(request.path().substr(test::FakeCommunity::base.size() + 6, 2));
            }
        }
        EXPECT_EQ(sent, c.sent) << c.stored;
        EXPECT_EQ(f.defaults.contains(PimCommunityModel::likedCatsKey), c.keyStays) << c.stored;
        // Only a full run reloads the feed.
        EXPECT_EQ(f.feedQueries().size(), c.keyStays ? 0u : 1u) << c.stored;
    }
}

// The key is removed after a complete run and is not shortened along the way. A retry therefore
// starts from the first id again, and p1 is sent twice although it went through the first time.
TEST(PimCommunityModel, AFailedMigrationSendsEveryIdAgainNextTime) {
    CommunityModelFixture f;
    f.community.addPosts(numberedPosts(2));
    f.defaults.setString(PimCommunityModel::likedCatsKey, "p1,p2");
    f.community.failNext("posts/p2/like", FakeReply::json(R"({"error":"Нет"})", 400));
    EXPECT_TRUE(f.start(f.model.migrateLocalLikes()).failure());
    f.await(f.model.migrateLocalLikes());
    EXPECT_EQ(f.requestsTo("posts/p1/like"), 2u);
    EXPECT_EQ(f.requestsTo("posts/p2/like"), 2u);
    EXPECT_FALSE(f.defaults.contains(PimCommunityModel::likedCatsKey));
}

// --- Reset ---

TEST(PimCommunityModel, ResetDropsTheAccountsStateButKeepsMoodAndCategories) {
    CommunityModelFixture f;
    // More than one page, so that the cursor holds something for the reset to clear.
    f.community.addPosts(numberedPosts(60));
    // The list includes "Сони". Otherwise the load itself would put the mood back to "Все" and the
    // check after the reset would mean nothing.
    f.community.setCategories(std::vector<std::string>{"Сони", "Другие"});
    f.community.setProfile(profileOf("Мурка", "m@example.org"));
    f.model.setMood("Сони");
    f.await(f.model.load(false));
    f.await(f.model.loadProfile());
    // Leaves an error behind, so the check after the reset has something that must have been
    // cleared.
    f.community.failNext("posts", FakeReply::json(R"({"error":"x"})", 400));
    f.await(f.model.load(false));
    ASSERT_TRUE(f.model.error());

    QSignalSpy modelReset(f.model.posts(), &QAbstractItemModel::modelReset);
    f.model.reset();
    EXPECT_EQ(f.model.posts()->count(), 0);
    // The rows leave by ordinary removal, as in a reload, and views see no model reset.
    EXPECT_EQ(modelReset.count(), 0);
    EXPECT_EQ(f.model.profile(), PimProfile{});
    EXPECT_EQ(f.model.accountEmail(), "");
    EXPECT_EQ(f.model.next(), "");
    EXPECT_FALSE(f.model.error());
    EXPECT_EQ(f.model.mood(), "Сони");
    EXPECT_EQ(f.model.categories(), QStringList({"Сони", "Другие"}));
}

}  // namespace
}  // namespace qm
