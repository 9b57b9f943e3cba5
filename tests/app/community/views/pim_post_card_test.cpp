// The feed's post card: its menu by owner, its texts and labels, the heart,
// and the photo's clicks (a double click likes, a single one opens the viewer
// once the double-click interval has passed).
#include "tests/app/community/views/feed_view_fixture.hpp"

#include <gtest/gtest.h>

#include <QStyleHints>
#include <QTimeZone>

#include "app/community/views/pim_photo_clicks.hpp"
#include "app/community/views/pim_photo_windows.hpp"
#include "app/community/views/pim_post_card_texts.hpp"

namespace qm {
namespace {

using test::FakePost;
using test::FeedViewFixture;

// The menu's entry at `index`.
QObject* entryOf(QObject* menu, int index) {
    // The pointer starts as null, so an index with no entry, or a call that cannot be made, gives
    // null instead of garbage. Callers therefore assert the result before using it.
    QQuickItem* entry = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, index));
    return entry;
}

// Keeps the order and the number of entries, so comparing whole lists also catches an extra,
// missing or moved action. An entry without a "text" key becomes an empty string and is not
// skipped.
QStringList actionsOf(const QVariantList& entries) {
    QStringList actions;
    for (const QVariant& entry : entries) actions << entry.toMap().value("text").toString();
    return actions;
}

TEST(PimPostCardTexts, MenusLabelsAndLinesAreBuiltFromThePost) {
    // The first argument says whether the post is the user's own. An own post offers its deletion
    // alone, neither report nor hide.
    EXPECT_EQ(actionsOf(PimPostCardTexts::menuEntries(true, "u1")), QStringList{"Удалить публикацию"});
    EXPECT_TRUE(PimPostCardTexts::menuEntries(true, "u1").front().toMap().value("destructive").toBool());
    EXPECT_EQ(actionsOf(PimPostCardTexts::menuEntries(false, "u2")),
              (QStringList{"Пожаловаться", "Скрыть этого автора"}));
    // The author id "editorial" is a special case: the hide entry is left out and only the report
    // stays.
    EXPECT_EQ(actionsOf(PimPostCardTexts::menuEntries(false, "editorial")), QStringList{"Пожаловаться"});

    // The name goes into each label exactly as given, with no change of its grammatical case.
    EXPECT_EQ(PimPostCardTexts::menuLabel("Мурка"), "Действия с публикацией Мурка");
    EXPECT_EQ(PimPostCardTexts::photoLabel("Мурка"), "Фото: Мурка");
    EXPECT_EQ(PimPostCardTexts::heartLabel("Мурка", true), "Убрать Мурка из любимых");
    EXPECT_EQ(PimPostCardTexts::heartLabel("Мурка", false), "Добавить Мурка в любимые");
    EXPECT_EQ(PimPostCardTexts::commentsLabel("Мурка"), "Комментарии: Мурка");
    EXPECT_EQ(PimPostCardTexts::addCommentLabel("Мурка"), "Добавить комментарий: Мурка");
    EXPECT_EQ(PimPostCardTexts::previewLabel("Красавица"), "Комментарий: Красавица");
    // The noun has one fixed form and the count stands in brackets, so 1 needs no singular. 1200
    // is written without a thousands separator.
    EXPECT_EQ(PimPostCardTexts::allComments(1), "Посмотреть все комментарии (1)");
    EXPECT_EQ(PimPostCardTexts::allComments(1200), "Посмотреть все комментарии (1200)");

    // Names and texts from the service are text, never markup.
    EXPECT_EQ(PimPostCardTexts::captionText("<i>кот</i>", "a & b"), "<b>&lt;i&gt;кот&lt;/i&gt;</b>&nbsp; a &amp; b");
    // The two maps differ only in the username. When it is empty the preview falls back to the
    // display name, so the line never begins with an empty bold part.
    const QVariantMap named{{"text", "Мяу"}, {"author", QVariantMap{{"username", "murka"}, {"displayName", "Мурка"}}}};
    const QVariantMap nameless{{"text", "Мяу"}, {"author", QVariantMap{{"username", ""}, {"displayName", "Мурка"}}}};
    EXPECT_EQ(PimPostCardTexts::previewText(named), "<b>murka</b>&nbsp; Мяу");
    EXPECT_EQ(PimPostCardTexts::previewText(nameless), "<b>Мурка</b>&nbsp; Мяу");
}

TEST(PimPostCardTexts, TheAgeCountsInRussianUnits) {
    // The age takes the current moment as an argument, so a fixed one makes each case independent
    // of the machine's clock.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'780'000'000, QTimeZone::utc());
    struct Case {
        qint64 secondsAgo;
        const char* text;
    };
    // The rows sit on the edges between units (59 and 60 seconds, 14 days as 2 weeks) and on the
    // Russian plural forms: 11 takes "минут" but 21 takes "минуту". The row of -30 is a post dated
    // 30 seconds ahead, as when two clocks disagree, and it still reads as just now.
    const Case cases[] = {
        {-30, "только что"},         {59, "только что"},        {60, "1 минуту назад"},
        {2 * 60, "2 минуты назад"},  {11 * 60, "11 минут назад"}, {21 * 60, "21 минуту назад"},
        {3600, "1 час назад"},       {5 * 3600, "5 часов назад"}, {22 * 3600, "22 часа назад"},
        {86400, "1 день назад"},     {3 * 86400, "3 дня назад"}, {14 * 86400, "2 недели назад"},
        {60 * 86400, "2 месяца назад"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PimPostCardTexts::age(now.addSecs(-c.secondsAgo), now), QString::fromUtf8(c.text)) << c.secondsAgo;
    }
}

TEST(PimPhotoClicks, ASingleClickOpensAfterTheIntervalAndADoubleClickOnlyLikes) {
    // The interval belongs to the whole application, not to this object. 80 ms keeps the waits
    // short, and the test has to put the value back at its end.
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(80);
    PimPhotoClicks clicks;
    int opened = 0;
    int liked = 0;
    QObject::connect(&clicks, &PimPhotoClicks::open, [&] { ++opened; });
    QObject::connect(&clicks, &PimPhotoClicks::like, [&] { ++liked; });

    clicks.clicked();
    // Right after one click nothing may open yet, because a second click could still turn it into
    // a double one.
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(test::processUntil([&] { return opened == 1; }));
    EXPECT_EQ(liked, 0);

    // A double click arrives as a plain click followed by the double one, so the second call has
    // to cancel the opening that the first has scheduled.
    clicks.clicked();
    clicks.doubleClicked();
    // The condition is never true, so this spends the full 200 ms. That is more than twice the
    // interval, enough for a wrongly kept opening to show up in the counter.
    test::processUntil([] { return false; }, 200);
    // The counters run through the whole test: the 1 here is still the opening from the first
    // click.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(liked, 1);
    // A negative value drops the override, and the platform's own interval applies again for later
    // tests.
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(-1);
}

// The id is set before the change runs, and whatever the change leaves alone keeps the defaults of
// FakePost. Several expectations below rest on those defaults, such as the author's name and the
// mood.
FakePost postOf(std::string id, const std::function<void(FakePost&)>& change) {
    FakePost post;
    post.id = std::move(id);
    change(post);
    return post;
}

TEST(PimPostCard, ShowsThePostAndOffersTheMenuOfItsOwner) {
    FeedViewFixture f;
    f.community.addPosts({
        postOf("own", [](FakePost& p) {
            p.name = "Мурка";
            p.title = "Солнце";
            p.mine = true;
            p.commentCount = 1;
            p.likeCount = 0;
        }),
        postOf("other", [](FakePost& p) {
            p.caption = "";
            p.likeCount = 12;
            p.liked = true;
        }),
        postOf("editors", [](FakePost& p) { p.author.id = "editorial"; }),
    });
    f.openLoaded();
    ASSERT_TRUE(test::processUntil([&] { return f.shown("postCard_own"); }));
    QQuickItem* own = f.item("postCard_own");
    QQuickItem* other = f.item("postCard_other");
    // Every card uses the same object names for its parts, so the search has to start from one
    // card and not from the window.
    const auto in = [](QQuickItem* card, const char* name) { return test::findItem(card, QString::fromLatin1(name)); };

    EXPECT_EQ(in(own, "postAuthor")->property("text").toString(), "@cat_friend");
    EXPECT_EQ(in(own, "postName")->property("text").toString(), "Мурка");
    EXPECT_TRUE(in(own, "postTitle")->isVisible());
    EXPECT_EQ(in(own, "postTitle")->property("text").toString(), "Солнце");
    EXPECT_FALSE(in(other, "postTitle")->isVisible());
    EXPECT_TRUE(in(own, "postCaption")->isVisible());
    EXPECT_FALSE(in(other, "postCaption")->isVisible());
    // A count of zero is still written as "0", while an empty title, an empty caption or a lack of
    // comments hides its line.
    EXPECT_EQ(in(own, "postLikeCount")->property("text").toString(), "0");
    EXPECT_EQ(in(other, "postLikeCount")->property("text").toString(), "12");
    EXPECT_TRUE(in(own, "postAllComments")->isVisible());
    EXPECT_EQ(in(own, "postAllComments")->property("text").toString(), "Посмотреть все комментарии (1)");
    EXPECT_FALSE(in(other, "postAllComments")->isVisible());
    EXPECT_EQ(in(own, "postMood")->property("text").toString(), "Сони");

    // The menu of an own post: its deletion asks first.
    QQuickItem* button = in(own, "postMenuButton");
    f.clickAt(button, {button->width() / 2, button->height() / 2});
    // The menu is a popup, not a visual child of the card, so it is looked up through the object
    // tree.
    QObject* menu = own->findChild<QObject*>("postMenu");
    ASSERT_TRUE(menu);
    ASSERT_TRUE(test::processUntil([&] { return menu->property("opened").toBool(); }));
    EXPECT_EQ(menu->property("count").toInt(), 1);
    QObject* remove = entryOf(menu, 0);
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->property("text").toString(), "Удалить публикацию");
    // Emitting the signal by name runs the entry's handler at once, so the presenter can be read
    // on the next line without waiting.
    QMetaObject::invokeMethod(remove, "triggered");
    EXPECT_EQ(f.presenter()->deleting().value<CommunityPost>().id, "own");
    // Withdraws the deletion waiting for its confirmation, so that the steps on the other card
    // start without it.
    f.presenter()->setDeleting({});

    // Another's post: report (its sheet) and hide, which asks nothing.
    QObject* otherMenu = other->findChild<QObject*>("postMenu");
    // This menu is never opened: its entries can be counted and triggered while it is closed.
    EXPECT_EQ(otherMenu->property("count").toInt(), 2);
    QObject* report = entryOf(otherMenu, 0);
    ASSERT_TRUE(report);
    QMetaObject::invokeMethod(report, "triggered");
    EXPECT_EQ(f.presenter()->reportingPostID(), "other");
    ASSERT_TRUE(test::processUntil([&] { return f.shown("reportSheet"); }));
    QTest::keyClick(f.window, Qt::Key_Escape);
    ASSERT_TRUE(test::processUntil([&] { return f.presenter()->reportingPostID().isEmpty(); }));

    QObject* hide = entryOf(otherMenu, 1);
    ASSERT_TRUE(hide);
    QMetaObject::invokeMethod(hide, "triggered");
    // The whole list is compared, so exactly one author may be blocked: "u2", the default author
    // of the other post.
    ASSERT_TRUE(test::processUntil([&] { return f.community.blockedIDs() == std::vector<std::string>{"u2"}; }, 20000));

    // The editors' post cannot be hidden.
    ASSERT_TRUE(f.settle());
    // A list view creates cards only around its visible part, so the last post may have no card
    // until the list is scrolled to its end.
    QMetaObject::invokeMethod(f.item("feedList"), "positionViewAtEnd");
    ASSERT_TRUE(test::processUntil([&] { return f.item("postCard_editors") != nullptr; }));
    QObject* editorsMenu = f.item("postCard_editors")->findChild<QObject*>("postMenu");
    ASSERT_TRUE(editorsMenu);
    EXPECT_EQ(editorsMenu->property("count").toInt(), 1);
}

TEST(PimPostCard, TheHeartTogglesAndRestsWhileItsRequestRuns) {
    FeedViewFixture f;
    f.community.addPosts({postOf("p1", [](FakePost& p) { p.liked = true; p.likeCount = 3; })});
    f.openLoaded();
    ASSERT_TRUE(test::processUntil([&] { return f.shown("postHeart"); }));
    auto gate = std::make_shared<test::Gate>();
    // The hold has to be in place before the click, or the answer could arrive before the disabled
    // heart is seen.
    f.community.holdNext("posts/p1/like", gate);
    f.click("postHeart");
    ASSERT_TRUE(test::processUntil([&] { return !f.item("postHeart")->isEnabled(); }, 20000));
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return f.item("postHeart")->isEnabled(); }, 20000));
    // The heart on a liked post removes the like.
    EXPECT_FALSE(f.community.post("p1")->liked);
    // Removing the like takes the shown count from 3 to 2.
    EXPECT_EQ(f.item("postLikeCount")->property("text").toString(), "2");
}

TEST(PimPostCard, ADoubleClickOnThePhotoLikesOnlyAndASingleClickOpensTheViewer) {
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(150);
    FeedViewFixture f;
    f.community.addPosts({postOf("p1", [](FakePost& p) { p.name = "Мурка"; })});
    f.openLoaded();
    ASSERT_TRUE(test::processUntil([&] { return f.shown("postPhotoClicks"); }));
    auto* windows = PimPhotoWindows::of(f.view.engine());
    QQuickItem* photo = f.item("postPhotoClicks");
    // The height is capped at 100 so that the point stays in the upper part of a tall photo, which
    // may reach below the window: a height of 400 gives 100, one of 150 gives 75.
    const QPoint centre = photo->mapToScene({photo->width() / 2, std::min<qreal>(photo->height() / 2, 100)}).toPoint();

    QTest::mouseDClick(f.window, Qt::LeftButton, {}, centre);
    ASSERT_TRUE(test::processUntil([&] { return f.community.post("p1")->liked; }, 20000));
    // Waits twice the 150 ms interval, so an opening left over from the first of the two clicks
    // would have happened by now.
    test::processUntil([] { return false; }, 300);
    EXPECT_FALSE(windows->window());
    // Again on a liked post: it stays liked, and no request goes.
    ASSERT_TRUE(test::processUntil([&] { return f.item("postHeart")->isEnabled(); }, 20000));
    // Counted only once the heart is enabled again, so the first like is over and any further
    // request would come from the second double click.
    const std::size_t likes = f.requestsTo("posts/p1/like");
    QTest::mouseDClick(f.window, Qt::LeftButton, {}, centre);
    test::processUntil([] { return false; }, 300);
    EXPECT_EQ(f.requestsTo("posts/p1/like"), likes);
    EXPECT_TRUE(f.community.post("p1")->liked);

    QTest::mouseClick(f.window, Qt::LeftButton, {}, centre);
    EXPECT_FALSE(windows->window());
    ASSERT_TRUE(test::processUntil([&] { return windows->window() != nullptr; }));
    EXPECT_EQ(windows->window()->title(), "Мурка");
    windows->window()->close();
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(-1);
}

}  // namespace
}  // namespace qm
