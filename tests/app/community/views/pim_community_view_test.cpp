// The community feed screen over the fake community service: its opening,
// the tabs and the search they keep, the chips, the debounced filter, the
// states of the list, paging, refreshing, the automatic retry, the new-post
// button, the sheets and the deletion confirmation.
#include "tests/app/community/views/feed_view_fixture.hpp"

#include <gtest/gtest.h>

#include <QKeyEvent>

#include "app/home/pim_palette.hpp"

namespace qm {
namespace {

using test::FakePost;
using test::FakeReply;
using test::FeedViewFixture;
using test::Gate;
using test::numberedPosts;

// The mood "Все" as it appears in a query. The queries are compared as text, so it has to be
// percent-encoded.
std::string all() { return AccessAPI::pathSegment("Все"); }

// The profile is asked for on opening, while the first page waits out the same 0.25 s that the
// search and the tabs wait. The fixture's clock moves by hand, so both sides of that limit can be
// checked.
TEST(PimCommunityView, OpensWithTheProfileAtOnceAndTheFirstPageAQuarterSecondLater) {
    FeedViewFixture f;
    f.community.addPosts(numberedPosts(3));
    auto gate = std::make_shared<Gate>();
    // Holding the first answer keeps the list empty and loading at once, the one moment in which
    // the progress line and the empty state could be confused.
    f.community.holdNext("posts", gate);
    f.open();
    ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("profile") == 1; }, 20000));
    EXPECT_TRUE(f.feedQueries().empty());

    // 0.2 s is still inside the delay, and the further 0.05 s completes it. The 20000 passed to
    // processUntil is just an upper limit on real waiting.
    f.advance(0.2);
    EXPECT_TRUE(f.feedQueries().empty());
    f.advance(0.05);
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 1; }, 20000));
    // Empty and loading: the progress line, not the empty state.
    ASSERT_TRUE(test::processUntil([&] { return f.shown("feedProgress"); }));
    EXPECT_TRUE(test::visibleTexts(f.item("feedList")).contains("Зовём котиков…"));
    EXPECT_FALSE(f.shown("feedEmpty"));

    gate->open();
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(test::processUntil([&] { return f.shown("postCard_p1"); }));
    EXPECT_FALSE(f.shown("feedProgress"));
    EXPECT_EQ(f.feedQueries(), std::vector<std::string>{"q=&mood=" + all()});
}

TEST(PimCommunityView, TypingALetterAtATimeLoadsOnceAfterTheLastLetter) {
    FeedViewFixture f;
    f.openLoaded();
    f.click("feedTab_search");
    // Lets the delay started by the tab click run out and its load finish, so that `before`
    // already counts it and the typing is measured by itself.
    f.advance(0.25);
    ASSERT_TRUE(f.settle());
    const std::size_t before = f.feedQueries().size();

    QQuickItem* field = f.item("feedSearchField");
    ASSERT_TRUE(field && field->isVisible());
    // Key events sent to the window go to the item with focus, so without this the letters would
    // not reach the field.
    field->forceActiveFocus();
    // Five letters, each followed by 0.1 s. That adds up to 0.5 s, twice the delay, so a timer
    // that was not restarted by each letter would have fired before the end.
    for (const QChar letter : QStringLiteral("рыжик")) {
        // The field takes the event's text, so the Cyrillic letters need no key code of their own.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QCoreApplication::sendEvent(f.window, &press);
        QCoreApplication::sendEvent(f.window, &release);
        QCoreApplication::processEvents();
        f.advance(0.1);
    }
    EXPECT_EQ(f.model.search(), "рыжик");
    EXPECT_EQ(f.feedQueries().size(), before);
    // The last letter was already followed by 0.1 s, so 0.15 s more completes its 0.25 s.
    f.advance(0.15);
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == before + 1; }, 20000));
    ASSERT_TRUE(f.settle());
    // A full second more would set off any timer left over from the earlier letters.
    f.advance(1);
    EXPECT_EQ(f.feedQueries().size(), before + 1);
    EXPECT_EQ(f.feedQueries().back(), "q=" + AccessAPI::pathSegment("рыжик") + "&mood=" + all());

    // The clear button empties the search.
    f.click("feedSearchClear");
    EXPECT_EQ(f.model.search(), "");
    EXPECT_FALSE(f.shown("feedSearchClear"));
}

// The search tab is no mode of its own: it is the feed mode plus a query and a mood that the tab
// remembers. The other tabs clear both in the model, and returning to search puts them back.
TEST(PimCommunityView, EachTabSetsItsFilterAndTheSearchTabKeepsItsOwn) {
    FeedViewFixture f;
    f.community.setCategories(std::vector<std::string>{"Сони", "Игривые"});
    f.openLoaded();
    EXPECT_EQ(f.presenter()->selectedTab(), "feed");

    f.click("feedTab_search");
    EXPECT_TRUE(f.shown("feedSearch"));
    EXPECT_TRUE(f.shown("feedChips"));
    EXPECT_FALSE(f.shown("feedHeader"));
    // The chips: "Все" first, then the service's categories.
    EXPECT_EQ(f.presenter()->chips(), (QStringList{"Все", "Сони", "Игривые"}));
    // Set in the model directly, as typing has its own test. Together with the chip it forms the
    // filter the search tab has to remember.
    f.model.setSearch("кот");
    ASSERT_TRUE(test::processUntil([&] { return f.shown("feedChip_Игривые"); }));
    f.click("feedChip_Игривые");
    EXPECT_EQ(f.model.mood(), "Игривые");

    struct Case {
        const char* tab;
        const char* mode;
        const char* search;
        const char* mood;
        bool header;
        bool searchBlock;
    };
    // The order of the cases matters, as each starts from the tab the one before it left. "liked"
    // clears the query and the mood, and the next "search" has to find "кот" and "Игривые" again.
    const Case cases[] = {
        {"liked", "liked", "", "Все", false, false},
        {"search", "feed", "кот", "Игривые", false, true},
        {"mine", "mine", "", "Все", true, false},
        {"feed", "feed", "", "Все", false, false},
        {"search", "feed", "кот", "Игривые", false, true},
        // The selected tab again runs the same steps.
        {"search", "feed", "кот", "Игривые", false, true},
    };
    // The clock stands still in this loop, so the mode, search and mood must change with the click
    // itself and not with the delayed load.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        f.click(QStringLiteral("feedTab_") + QLatin1String(c.tab));
        EXPECT_EQ(f.presenter()->selectedTab(), c.tab);
        EXPECT_EQ(f.model.mode(), c.mode);
        EXPECT_EQ(f.model.search(), QString::fromUtf8(c.search));
        EXPECT_EQ(f.model.mood(), QString::fromUtf8(c.mood));
        EXPECT_EQ(f.shown("feedHeader"), c.header);
        EXPECT_EQ(f.shown("feedSearch"), c.searchBlock);
        EXPECT_EQ(f.shown("feedChips"), c.searchBlock);
    }
    // The search tab shows its query in the field, and its chip selected.
    EXPECT_EQ(f.item("feedSearchField")->property("text").toString(), "кот");
    EXPECT_TRUE(f.item("feedChip_Игривые")->property("selected").toBool());
    EXPECT_FALSE(f.item("feedChip_Все")->property("selected").toBool());

    // The header's title follows the mode.
    f.click("feedTab_mine");
    EXPECT_EQ(f.item("feedHeaderTitle")->property("text").toString(), "Мои котики");
}

TEST(PimCommunityView, TheEmptyListSaysWhatTheTabHoldsAndNothingBesideAnError) {
    FeedViewFixture f;
    f.openLoaded();
    struct Case {
        const char* tab;
        const char* title;
        const char* subtitle;
    };
    const Case cases[] = {
        {"mine", "Познакомим всех с твоим котиком?", "Добавь фотографию или загляни чуть позже."},
        {"liked", "Сердечко пока свободно", "Нажми сердечко под фотографией."},
        {"feed", "Здесь пока тихо", "Добавь фотографию или загляни чуть позже."},
        {"search", "Здесь пока тихо", "Добавь фотографию или загляни чуть позже."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        f.click(QStringLiteral("feedTab_") + QLatin1String(c.tab));
        // Passes the delay of the load the tab click asked for. Until that load has ended, the
        // empty state may not be shown.
        f.advance(0.25);
        ASSERT_TRUE(f.settle());
        ASSERT_TRUE(test::processUntil([&] { return f.shown("feedEmpty"); }));
        const QStringList texts = test::visibleTexts(f.item("feedEmpty"));
        // Compares the complete list of texts, so anything else visible inside the empty state
        // would fail as well.
        EXPECT_EQ(texts, (QStringList{c.title, c.subtitle}));
    }

    // An error with an empty list: the banner only.
    f.community.failNext("posts", FakeReply::json(R"({"error":"Котики устали"})", 403));
    f.click("feedTab_feed");
    f.click("feedTab_feed");
    f.presenter()->startRefresh();
    ASSERT_TRUE(test::processUntil([&] { return f.model.errorValue() == "Котики устали"; }, 20000));
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(f.shown("feedError"));
    EXPECT_EQ(f.item("feedErrorText")->property("text").toString(), "Котики устали");
    EXPECT_FALSE(f.shown("feedEmpty"));
    EXPECT_FALSE(f.shown("feedProgress"));

    // "Повторить" loads the first page, then the profile.
    f.community.addPosts(numberedPosts(1));
    // The profile is requested after the first page, so waiting for one more profile request also
    // means that the page's load is over.
    const std::size_t profiles = f.requestsTo("profile");
    f.click("feedRetry");
    ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("profile") == profiles + 1; }, 20000));
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.shown("feedError"));
    EXPECT_TRUE(test::processUntil([&] { return f.shown("postCard_p1"); }));
}

TEST(PimCommunityView, MoreIsOfferedWithACursorAndNotWhileLoading) {
    FeedViewFixture f;
    // With two posts to a page, three posts give a first page ending at the cursor p2 and a last
    // page with p3 alone and no cursor.
    f.community.setPageSize(2);
    f.community.addPosts(numberedPosts(3));
    f.openLoaded();
    QQuickItem* list = f.item("feedList");
    // The button stands after the last post, so the list has to be at its end for the button to be
    // visible.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    ASSERT_TRUE(test::processUntil([&] { return f.shown("feedMore"); }));
    EXPECT_TRUE(f.item("feedMore")->isEnabled());

    // Keeps the second page on its way long enough to see the button switched off. A second click
    // then could not ask for the same page again.
    auto gate = std::make_shared<Gate>();
    f.community.holdNext("posts", gate);
    f.click("feedMore");
    ASSERT_TRUE(test::processUntil([&] { return f.model.loading(); }));
    EXPECT_FALSE(f.item("feedMore")->isEnabled());
    gate->open();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(f.feedQueries().back(), "q=&mood=" + all() + "&before=p2");
    // The last page: no cursor, no button.
    EXPECT_TRUE(test::processUntil([&] { return !f.shown("feedMore"); }));
}

// All the ways to refresh share one running refresh. As long as it lasts, asking again is ignored
// and not queued for later.
TEST(PimCommunityView, ARefreshAskedForWhileOneRunsStartsNothing) {
    FeedViewFixture f;
    f.openLoaded();
    const std::size_t before = f.feedQueries().size();
    auto gate = std::make_shared<Gate>();
    f.community.holdNext("posts", gate);

    // Ctrl+R, then the context menu's item, then Ctrl+R again.
    QTest::keyClick(f.window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(test::processUntil([&] { return f.presenter()->refreshing(); }));
    EXPECT_TRUE(test::processUntil([&] { return f.shown("feedRefreshing"); }));
    QQuickItem* list = f.item("feedList");
    // A point in the middle of the list's width and 40 below its top, turned into window
    // coordinates because the click is sent to the window.
    QTest::mouseClick(f.window, Qt::RightButton, {}, list->mapToScene({list->width() / 2, 40}).toPoint());
    // The menu is looked up as a plain QObject, since a Qt Quick popup is not itself an item in
    // the scene.
    QObject* menu = f.window->findChild<QObject*>(QStringLiteral("feedContextMenu"));
    ASSERT_TRUE(menu);
    ASSERT_TRUE(test::processUntil([&] { return menu->property("opened").toBool(); }));
    QObject* item = f.window->findChild<QObject*>(QStringLiteral("feedContextRefresh"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->property("text").toString(), "Обновить ленту");
    // Raises the menu item's signal directly, so the result does not depend on where the open menu
    // is drawn.
    QMetaObject::invokeMethod(item, "triggered");
    QTest::keyClick(f.window, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == before + 1; }, 20000));
    // The condition never holds, so this simply runs the event loop for 100 ms and gives an
    // unwanted second request time to arrive.
    test::processUntil([] { return false; }, 100);
    EXPECT_EQ(f.feedQueries().size(), before + 1);

    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return !f.presenter()->refreshing(); }, 20000));
    EXPECT_FALSE(f.shown("feedRefreshing"));
    // Once it has ended, the next refresh loads again.
    f.presenter()->startRefresh();
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == before + 2; }, 20000));
}

// Follows the retry through four stages: inactive, active without a service, service back, and a
// failure of another kind. The screen tells the connection failure by how its text begins.
TEST(PimCommunityView, TheUnreachableServiceIsRetriedEveryFifteenSecondsOnlyWhileActive) {
    FeedViewFixture f;
    // A copy, needed to bring the service back after the fixture's own list is emptied.
    const auto endpoints = f.endpoints;
    f.endpoints.clear();
    f.open();
    f.advance(0.25);
    ASSERT_TRUE(test::processUntil([&] { return f.model.errorValue().startsWith("Котики пока не могут связаться"); },
                                   20000));
    ASSERT_TRUE(f.settle());
    // In the background: nothing.
    f.advance(45);
    EXPECT_TRUE(f.feedQueries().empty());
    EXPECT_TRUE(f.model.errorValue().startsWith("Котики пока не могут связаться"));

    // Active: a retry every 15 s while the error stays. Each retry fails
    // without reaching the service; what tells it is the model's loading.
    QSignalSpy loads(&f.model, &PimCommunityModel::loadingChanged);
    // Activating starts the retry's sleep on a later turn of the event loop. Moving the clock
    // before that sleep is registered would shift the moment the retry is due.
    ASSERT_TRUE(test::startsSleeping(*f.time, PimCommunityPresenter::retryInterval,
                                     [&] { f.presenter()->setActive(true); }));
    f.advance(14.9);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(loads.count(), 0);
    // The clock moves on only once the retry sleeps again: the next sleep
    // starts a turn after the load ends.
    const std::size_t asleep = f.time->pendingTimers();
    // The number of timers counted while the retry sleeps is the mark for it sleeping again. A
    // load in between leaves the count lower until the next sleep begins.
    const auto sleepsAgain = [&] { return test::processUntil([&] { return f.time->pendingTimers() == asleep; }, 20000); };
    // 14.9 s and 0.1 s make the full 15 s.
    f.advance(0.1);
    ASSERT_TRUE(test::processUntil([&] { return loads.count() >= 2; }, 20000));
    ASSERT_TRUE(sleepsAgain());
    f.advance(15);
    ASSERT_TRUE(test::processUntil([&] { return loads.count() >= 4; }, 20000));
    ASSERT_TRUE(sleepsAgain());

    // Service back: the next retry loads the feed and the retries stop
    // having anything to do.
    f.endpoints = endpoints;
    // The endpoints are back before the interval ends, so this retry is the first whose query
    // arrives and is logged.
    f.advance(15);
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 1; }, 20000));
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(f.model.error());
    // Two more intervals without an error must not add a query.
    f.advance(30);
    EXPECT_EQ(f.feedQueries().size(), 1u);

    // Another failure is not retried.
    f.community.failNext("posts", FakeReply::json(R"({"error":"Нет"})", 403));
    f.presenter()->startRefresh();
    ASSERT_TRUE(test::processUntil([&] { return f.model.errorValue() == "Нет"; }, 20000));
    // The service did answer this time, and refusing is not the same as being unreachable. Two
    // intervals pass and the count stays at the first load plus the manual refresh.
    f.advance(30);
    EXPECT_EQ(f.feedQueries().size(), 2u);
}

// Recovery is a property of the window that hosts the feed. Its change from true to false reloads
// the feed if an error is showing; without one, the list is left alone.
TEST(PimCommunityView, TheEndOfRecoveryReloadsOnceWhenThereIsAnError) {
    FeedViewFixture f;
    f.openLoaded();
    f.window->setProperty("recovering", true);
    EXPECT_TRUE(test::processUntil([&] { return f.shown("feedRecovering"); }));
    EXPECT_TRUE(test::visibleTexts(f.item("feedRecovering")).contains("Возвращаем связь. Котики уже рядом."));
    f.window->setProperty("recovering", false);
    // Time for an unwanted reload to show up before the count is checked; the one query is that of
    // the opening.
    test::processUntil([] { return false; }, 100);
    EXPECT_EQ(f.feedQueries().size(), 1u);

    f.community.failNext("posts", FakeReply::json(R"({"error":"Нет"})", 403));
    f.presenter()->startRefresh();
    ASSERT_TRUE(test::processUntil([&] { return f.model.errorValue() == "Нет"; }, 20000));
    // Set and cleared without a turn of the event loop between them: even so short a recovery has
    // to cause a reload.
    f.window->setProperty("recovering", true);
    f.window->setProperty("recovering", false);
    // The opening, the failed refresh and the reload make three. The second wait below checks that
    // it stays at three.
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 3; }, 20000));
    ASSERT_TRUE(f.settle());
    test::processUntil([] { return false; }, 100);
    EXPECT_EQ(f.feedQueries().size(), 3u);
    EXPECT_FALSE(f.model.error());
}

// A post needs a user name, so without one the button opens the profile sheet and not the compose
// sheet. A profile that has not loaded yet counts as having none.
TEST(PimCommunityView, TheNewPostButtonAsksForAUserNameFirst) {
    FeedViewFixture f;
    test::FakeProfile nameless;
    nameless.username = "";
    f.community.setProfile(nameless);
    // Pressed before the profile has loaded, and with a profile without a
    // user name: the profile sheet.
    auto gate = std::make_shared<Gate>();
    // Holds the feed's own profile request, so the first click is sure to come before any user
    // name could be known.
    f.community.holdNext("profile", gate);
    f.open();
    f.click("feedNewPost");
    EXPECT_TRUE(f.presenter()->profile());
    EXPECT_FALSE(f.presenter()->composing());
    ASSERT_TRUE(test::processUntil([&] { return f.shown("feedProfileSheet"); }));
    // The sheet has to be closed again, or the next check of profile() would see the old sheet and
    // not the effect of the new click.
    QTest::keyClick(f.window, Qt::Key_Escape);
    ASSERT_TRUE(test::processUntil([&] { return !f.presenter()->profile(); }));
    gate->open();
    // The feed's own load and the one the profile sheet makes on opening.
    ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("profile") == 2; }, 20000));
    ASSERT_TRUE(f.settle());
    f.click("feedNewPost");
    EXPECT_TRUE(f.presenter()->profile());
    QTest::keyClick(f.window, Qt::Key_Escape);
    ASSERT_TRUE(test::processUntil([&] { return !f.presenter()->profile(); }));

    // With a user name: the compose sheet.
    f.community.setProfile(test::FakeProfile{});
    // The fake's profile changed behind the model's back, so the model has to load it again before
    // the button can act on the user name.
    f.model.startLoadProfile();
    ASSERT_TRUE(test::processUntil([&] { return !f.model.profile().username.empty(); }, 20000));
    f.click("feedNewPost");
    EXPECT_FALSE(f.presenter()->profile());
    EXPECT_TRUE(f.presenter()->composing());
    ASSERT_TRUE(test::processUntil([&] { return f.shown("composeSheet"); }));
}

TEST(PimCommunityView, DeletingAsksFirstAndTheConfirmationClosesAtOnce) {
    FeedViewFixture f;
    FakePost own;
    own.id = "own";
    own.mine = true;
    f.community.addPosts({own});
    f.openLoaded();
    ASSERT_EQ(f.shownIDs(), std::vector<std::string>{"own"});
    // The same value a card in the list hands over when its deletion is asked for: the whole post
    // and not just its id.
    const QVariant post = f.model.posts()->data(f.model.posts()->index(0), PimPostListModel::PostRole);

    // Cancelled: nothing is sent.
    f.presenter()->setDeleting(post);
    ASSERT_TRUE(test::processUntil([&] { return f.shown("alertTitle"); }));
    EXPECT_EQ(f.item("alertTitle")->property("text").toString(), "Удалить публикацию?");
    // The answer is the index of the button: 1 cancels, 0 below confirms.
    QMetaObject::invokeMethod(f.item("deletePostConfirmation"), "answer", Q_ARG(QVariant, 1));
    ASSERT_TRUE(test::processUntil([&] { return !f.presenter()->deleting().isValid(); }));
    EXPECT_EQ(f.requestsTo("posts/own/delete"), 0u);

    // Confirmed: the confirmation goes before the answer comes.
    auto gate = std::make_shared<Gate>();
    // With the answer held, the two steps can be told apart: the confirmation closes on the click,
    // while the row stays until the service has confirmed the deletion.
    f.community.holdNext("posts/own/delete", gate);
    f.presenter()->setDeleting(post);
    ASSERT_TRUE(test::processUntil([&] { return f.shown("alertTitle"); }));
    QMetaObject::invokeMethod(f.item("deletePostConfirmation"), "answer", Q_ARG(QVariant, 0));
    ASSERT_TRUE(test::processUntil([&] { return f.requestsTo("posts/own/delete") == 1; }, 20000));
    EXPECT_FALSE(f.presenter()->deleting().isValid());
    // Still listed, as the request has been sent but not answered.
    EXPECT_EQ(f.shownIDs(), std::vector<std::string>{"own"});
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return f.shownIDs().empty(); }, 20000));
}

// The number of comments on a card may have changed while the sheet was open, and the reload
// brings it up to date. The opening made the first query, so closing makes the second.
TEST(PimCommunityView, ClosingTheCommentsReloadsTheFirstPage) {
    FeedViewFixture f;
    f.community.addPosts(numberedPosts(1));
    f.openLoaded();
    ASSERT_TRUE(test::processUntil([&] { return f.shown("postComments"); }));
    f.click("postComments");
    ASSERT_TRUE(test::processUntil([&] { return f.shown("commentsSheet"); }));
    EXPECT_EQ(f.presenter()->commentsPostID(), "p1");
    QTest::keyClick(f.window, Qt::Key_Escape);
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 2; }, 20000));
    EXPECT_TRUE(f.presenter()->commentsPostID().isEmpty());
}

// The model outlives the screen, so a newly opened feed has to work out its tab from the mode,
// search and mood it finds. Starting on the feed tab regardless would show a filtered list under
// the wrong tab.
TEST(PimCommunityView, AFeedShownAgainSelectsTheTabOfTheListItShows) {
    struct Case {
        const char* name;
        const char* mode;
        const char* search;
        const char* mood;
        const char* tab;
    };
    // "mine" and "liked" name their tabs themselves. In the feed mode a query, or a mood other
    // than "Все", means the search tab, and with neither it is the plain feed.
    const Case cases[] = {
        {"left on Мои", "mine", "", "Все", "mine"},
        {"left on Любимые", "liked", "", "Все", "liked"},
        {"left searching", "feed", "рыжик", "Все", "search"},
        {"left on a chip", "feed", "", "Сони", "search"},
        {"left on the feed", "feed", "", "Все", "feed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedViewFixture f;
        // The filter is set before the screen opens, just as an earlier visit would have left it.
        f.model.setMode(c.mode);
        f.model.setSearch(QString::fromUtf8(c.search));
        f.model.setMood(QString::fromUtf8(c.mood));
        f.open();
        EXPECT_EQ(f.presenter()->selectedTab(), c.tab);
        EXPECT_EQ(f.model.mode(), c.mode);
        // The search tab shows the query and mood it holds; leaving and
        // coming back keeps them.
        if (std::string_view(c.tab) == "search") {
            EXPECT_EQ(f.item("feedSearchField")->property("text").toString(), QString::fromUtf8(c.search));
            // Leaving for the feed clears the model's filter, so getting it back shows that the
            // new screen took the filter over as the search tab's own.
            f.click("feedTab_feed");
            f.click("feedTab_search");
            EXPECT_EQ(f.model.search(), QString::fromUtf8(c.search));
            EXPECT_EQ(f.model.mood(), QString::fromUtf8(c.mood));
        }
    }
}

TEST(PimCommunityView, TheTabsAndTheNewPostButtonAreDrawnInTheAppsColours) {
    FeedViewFixture f;
    f.openLoaded();
    // The colours are read from single pixels of a rendered picture. Scene points serve directly
    // as pixel positions, which needs a picture of one pixel to each scene unit.
    const QImage picture = f.view.grab();
    QQuickItem* plus = f.item("feedNewPost");
    // A point near the button's left edge, where its background shows and not the sign. rgb()
    // leaves transparency out of the comparison.
    EXPECT_EQ(picture.pixelColor(plus->mapToScene({8, 28}).toPoint()).rgb(), PimPalette::pine().rgb());
    QQuickItem* bar = f.item("feedTabBar");
    // Two units in from the bar's lower left corner, so that the bar's own background is read and
    // not a tab's label.
    EXPECT_EQ(picture.pixelColor(bar->mapToScene({2, bar->height() - 2}).toPoint()).rgb(), PimPalette::cream().rgb());
    EXPECT_EQ(f.item("feedTab_feed")->property("selected").toBool(), true);
    EXPECT_EQ(f.item("feedTab_mine")->property("selected").toBool(), false);
}

}  // namespace
}  // namespace qm
