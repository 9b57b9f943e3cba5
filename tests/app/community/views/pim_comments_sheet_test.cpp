// The comments sheet as the feed presents it, over the fake community service.
#include "tests/app/community/views/feed_view_fixture.hpp"

#include "app/community/views/pim_comments_sheet_model.hpp"
#include "app/community/views/pim_report_sheet_model.hpp"

namespace qm {
namespace {

using test::FakeAuthor;
using test::FakeComment;
using test::FakePost;
using test::FakeReply;
using test::FeedViewFixture;
using test::Gate;

// Stands for someone else's comment unless told otherwise: the author defaults to an empty
// FakeAuthor and `mine` to false, so a test spells out only what it checks.
FakeComment comment(std::string id, std::string text, FakeAuthor author = {}, bool mine = false) {
    FakeComment made;
    made.id = std::move(id);
    made.text = std::move(text);
    made.author = std::move(author);
    made.mine = mine;
    return made;
}

// Joins GoogleTest's fixture to the feed fixture. The posts are added in the constructor, before
// any test opens the window, so the feed's first page already holds them. "p1" gets its comments
// test by test; "p2" never gets any and serves for the empty state.
struct CommentsSheet : ::testing::Test, FeedViewFixture {
    CommentsSheet() {
        FakePost cat;
        cat.id = "p1";
        cat.name = "Мурка";
        FakePost quiet;
        quiet.id = "p2";
        community.addPosts({cat, quiet});
    }
    // The comments sheet of the feed's post in `row`, opened from the feed.
    void openComments(int row = 0) {
        // The window is made on the first call only, so a test can close the sheet and open
        // another post's in the same feed.
        if (!window) openLoaded();
        // Goes through the presenter with the post exactly as the feed's list model returns it,
        // rather than by a click on the post.
        presenter()->setComments(model.posts()->data(model.posts()->index(row), PimPostListModel::PostRole));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(test::processUntil([&] { return sheet() != nullptr; }));
    }
    // Null both when the item is missing and when it is hidden, so the same call serves to wait
    // for the sheet to open and to close.
    QQuickItem* sheet() {
        QQuickItem* found = test::namedItem(window, "commentsSheet");
        return found && found->isVisible() ? found : nullptr;
    }
    // Needs an open sheet, since the result of sheet() is used without a null check.
    PimCommentsSheetModel* comments() {
        return qobject_cast<PimCommentsSheetModel*>(sheet()->property("model").value<QObject*>());
    }
    // An item that was never created counts as not visible, so a negative check holds for absent
    // and hidden items alike.
    bool visible(const QString& name) {
        QQuickItem* found = test::namedItem(window, name);
        return found && found->isVisible();
    }
    QString textOf(const QString& name) { return test::namedItem(window, name)->property("text").toString(); }
    // Reads the ids from the sheet's model in list order, not from the drawn rows, so a comment
    // counts even if the view has made no item for it.
    std::vector<std::string> shownComments() {
        std::vector<std::string> ids;
        for (const auto& item : comments()->comments()->items()) ids.push_back(item.id);
        return ids;
    }
    // Counts loads only: sending a comment uses the same path with another method, so the requests
    // are filtered by GET.
    std::size_t loadsOf(const std::string& post) {
        std::size_t count = 0;
        for (const auto& request : plane.requests(std::string(test::FakeCommunity::base) + "posts/" + post + "/comments")) {
            count += request.method == "GET";
        }
        return count;
    }
    // Returns at once if no load is under way, so it must follow the call that starts one.
    bool waitLoaded() { return test::processUntil([&] { return !comments()->loading(); }, 20000); }
    // The row of comment `id` once the list has made it, or null.
    QQuickItem* row(const std::string& id) {
        // The wait's own result is ignored: after a timeout the second lookup simply returns null,
        // which callers check.
        const QString name = QString::fromStdString("comment_" + id);
        test::processUntil([&] { return test::namedItem(window, name) != nullptr; });
        return test::namedItem(window, name);
    }
    // Opens the actions menu of comment `id` and returns the names of its shown items.
    QStringList menuOf(const std::string& id) {
        QQuickItem* comment = row(id);
        // Searched inside the row, because every comment's button has the same object name.
        QQuickItem* button = comment ? test::findItem(comment, "commentMenuButton") : nullptr;
        if (!button) return {"no row"};
        QTest::mouseClick(window, Qt::LeftButton, {}, button->mapToScene({button->width() / 2, button->height() / 2}).toPoint());
        // Waits for either item, since a menu shows delete for an own comment and report for
        // another's. If neither appears in time, the returned list is empty.
        test::processUntil([&] { return visible("commentDelete") || visible("commentReport"); }, 2000);
        QStringList shown;
        // The result follows the order of these names, not the order in which the menu draws its
        // items.
        for (const char* name : {"commentDelete", "commentReport", "commentHideAuthor"}) {
            if (visible(name)) shown << textOf(name);
        }
        return shown;
    }
};

TEST_F(CommentsSheet, ShowsThePostsCommentsOnceLoadedWithTheirActions) {
    // The empty third field is the display name, so the avatar's letter has to come from "barsik",
    // giving "B".
    FakeAuthor nameless{"u3", "barsik", "", std::nullopt};
    FakeAuthor editors{"editorial", "quillmere", "Редакция", std::nullopt};
    community.addComments("p1", {comment("c1", "Красавица!", nameless), comment("c2", "Мур", editors),
                                 comment("c3", "Спасибо", FakeAuthor{"u1", "me", "Я", std::nullopt}, true)});
    auto gate = std::make_shared<Gate>();
    // The hold has to be in place before the sheet opens, because opening it starts the load.
    community.holdNext("posts/p1/comments", gate);
    openComments();
    EXPECT_EQ(textOf("commentsPostName"), "Мурка");
    // Loading: the progress, no empty state.
    EXPECT_TRUE(visible("commentsProgress"));
    // The list is empty at this moment too, but a list still loading must not be presented as a
    // post without comments.
    EXPECT_FALSE(visible("commentsEmpty"));
    gate->open();
    ASSERT_TRUE(waitLoaded());
    EXPECT_FALSE(visible("commentsProgress"));
    EXPECT_FALSE(visible("commentsEmpty"));
    EXPECT_EQ(shownComments(), (std::vector<std::string>{"c1", "c2", "c3"}));

    // The name line is always "@" and the user name; the avatar's letter
    // falls back to the user name.
    QQuickItem* first = row("c1");
    ASSERT_TRUE(first);
    EXPECT_EQ(test::findItem(first, "commentAuthor")->property("text").toString(), "@barsik");
    EXPECT_EQ(test::findItem(first, "avatarInitial")->property("text").toString(), "B");
    EXPECT_EQ(test::findItem(first, "commentText")->property("text").toString(), "Красавица!");

    // Own comments can only be deleted; every other author's, the editors'
    // included, reported or hidden.
    EXPECT_EQ(menuOf("c3"), QStringList{"Удалить"});
    QTest::keyClick(window, Qt::Key_Escape);
    for (const char* id : {"c1", "c2"}) {
        // The previous menu has to be gone first. Otherwise menuOf's wait would be met by the old
        // menu's items.
        ASSERT_TRUE(test::processUntil([&] { return !visible("commentDelete") && !visible("commentReport"); }));
        EXPECT_EQ(menuOf(id), (QStringList{"Пожаловаться", "Скрыть автора"})) << id;
        QTest::keyClick(window, Qt::Key_Escape);
    }

    // A post without comments: the empty state once loaded.
    test::clickNamed(window, "commentsClose");
    // Without this wait openComments would find the old sheet still visible and go on with the
    // wrong post.
    ASSERT_TRUE(test::processUntil([&] { return sheet() == nullptr; }));
    openComments(1);
    ASSERT_TRUE(waitLoaded());
    EXPECT_TRUE(visible("commentsEmpty"));
    EXPECT_FALSE(visible("commentsError"));
}

TEST_F(CommentsSheet, SendingSendsTheTextAsTypedThenReloadsAndShowsTheNewest) {
    std::vector<FakeComment> many;
    // Twenty rows make the last check meaningful: with only a few, the newest would be in view
    // without any scrolling.
    for (int i = 1; i <= 20; ++i) many.push_back(comment("c" + std::to_string(i), "Комментарий номер " + std::to_string(i)));
    community.addComments("p1", many);
    openComments();
    ASSERT_TRUE(waitLoaded());
    QQuickItem* send = test::namedItem(window, "commentsSend");
    // Nothing but white space and line breaks: off, and drawn faint.
    for (const char* blank : {"", "   ", " \n\t\n "}) {
        comments()->setText(QString::fromUtf8(blank));
        QCoreApplication::processEvents();
        EXPECT_FALSE(send->isEnabled()) << blank;
        EXPECT_DOUBLE_EQ(send->opacity(), 0.4);
    }
    comments()->setText({});

    // A failed send keeps the text and shows why.
    community.failNext("posts/p1/comments", FakeReply::json(R"({"error":"Слишком часто"})", 429));
    // The queued failure is matched by path, which loads and sends share. The first load has
    // already ended, so it is the send that meets it.
    test::typeNamed(window, "commentsField", "  Мур! ");
    EXPECT_TRUE(send->isEnabled());
    EXPECT_DOUBLE_EQ(send->opacity(), 1.0);
    test::clickNamed(window, "commentsSend");
    // Waits for both, so that the checks below see the state after the send has ended and not just
    // the error's arrival.
    ASSERT_TRUE(test::processUntil([&] { return comments()->hasError() && !comments()->busy(); }, 20000));
    EXPECT_EQ(textOf("commentsErrorText"), "Слишком часто");
    EXPECT_TRUE(visible("commentsRetry"));
    EXPECT_EQ(comments()->text(), "  Мур! ");
    EXPECT_TRUE(send->isEnabled());

    // Sent as typed: the field empties, the list reloads and shows its end.
    const std::size_t loads = loadsOf("p1");
    // Nothing is typed again: the text kept after the failure is what this press sends.
    test::clickNamed(window, "commentsSend");
    EXPECT_TRUE(comments()->busy());
    EXPECT_FALSE(send->isEnabled());
    // `busy` covers the send and the reload after it, so the checks below read the new list
    // without another wait.
    ASSERT_TRUE(test::processUntil([&] { return !comments()->busy(); }, 20000));
    // One entry after two presses: the send answered with 429 is not recorded.
    ASSERT_EQ(community.commentSends().size(), 1u);
    EXPECT_EQ(json::parse(community.commentSends()[0]), json::parse(R"({"text":"  Мур! "})"));
    EXPECT_EQ(comments()->text(), "");
    EXPECT_EQ(textOf("commentsField"), "");
    EXPECT_FALSE(comments()->hasError());
    EXPECT_EQ(loadsOf("p1"), loads + 1);
    // "c-1" is the id the fake service gives the comment just sent.
    EXPECT_EQ(shownComments().back(), "c-1");
    // The newest comment's bottom edge is in view.
    QQuickItem* list = test::namedItem(window, "commentsList");
    QQuickItem* newest = row("c-1");
    ASSERT_TRUE(newest);
    // The row's bottom edge in the list's own coordinates: 0 is the list's top and its height the
    // bottom. A value above the height means the row is still cut off below, and 0 or less that it
    // was scrolled past.
    const auto bottomOfNewest = [&] { return newest->mapToItem(list, QPointF(0, newest->height())).y(); };
    EXPECT_TRUE(test::processUntil([&] { return bottomOfNewest() <= list->height() && bottomOfNewest() > 0; }))
        << bottomOfNewest() << " in " << list->height();
}

TEST_F(CommentsSheet, AFailedFirstLoadShowsTheEmptyStateAndARetry) {
    community.addComments("p1", {comment("c1", "Мур")});
    community.failNext("posts/p1/comments", FakeReply::closeWithoutAnswer());
    // Two dropped connections for one load: a single press of the retry below succeeds, so the
    // first load must use up both, its request being repeated after the first drop.
    community.failNext("posts/p1/comments", FakeReply::closeWithoutAnswer());
    openComments();
    ASSERT_TRUE(waitLoaded());
    EXPECT_FALSE(visible("commentsProgress"));
    // The empty state and the error show together, since nothing was loaded.
    EXPECT_TRUE(visible("commentsEmpty"));
    EXPECT_TRUE(visible("commentsError"));
    EXPECT_EQ(textOf("commentsErrorText"), "Котики пока не могут связаться с сервером. Попробуйте ещё раз");

    // "Повторить" loads again without the progress.
    auto gate = std::make_shared<Gate>();
    // Holds the second load open, so that the missing progress is checked while the load is really
    // under way.
    community.holdNext("posts/p1/comments", gate);
    test::clickNamed(window, "commentsRetry");
    // The error goes when the new load starts, not when it is answered: the gate is still closed
    // here.
    ASSERT_TRUE(test::processUntil([&] { return !comments()->hasError(); }));
    EXPECT_FALSE(visible("commentsProgress"));
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return shownComments().size() == 1; }, 20000));
    EXPECT_FALSE(visible("commentsError"));
    EXPECT_FALSE(visible("commentsEmpty"));
}

TEST_F(CommentsSheet, DeletingAsksFirstAndTheCommentGoesWithTheReload) {
    // An id that would name another path if it went in unencoded.
    const std::string tricky = "c/../../posts/p1";
    community.addComments("p1", {comment("c1", "Мур", {}, true), comment(tricky, "Моё", {}, true)});
    openComments();
    ASSERT_TRUE(waitLoaded());
    // Slashes and dots are both encoded, which keeps the id a single path segment. Left as it is,
    // "comments/c/../../posts/p1/delete" would resolve to "posts/p1/delete" and name the post
    // itself.
    const std::string deletePath = "comments/c%2F%2E%2E%2F%2E%2E%2Fposts%2Fp1/delete";

    // Cancelled: nothing is sent.
    EXPECT_EQ(menuOf(tricky), QStringList{"Удалить"});
    test::clickNamed(window, "commentDelete");
    ASSERT_TRUE(test::processUntil([&] { return visible("alertTitle"); }));
    EXPECT_EQ(textOf("alertTitle"), "Удалить комментарий?");
    // Answers the dialog by button index: 1 cancels and 0, used further down, confirms.
    QMetaObject::invokeMethod(test::namedItem(window, "deleteCommentConfirmation"), "answer", Q_ARG(QVariant, 1));
    ASSERT_TRUE(test::processUntil([&] { return comments()->deleting().isEmpty(); }));
    EXPECT_EQ(requestsTo(deletePath), 0u);

    // Confirmed: the dialog closes at once, the comment goes with the reload.
    auto gate = std::make_shared<Gate>();
    community.holdNext(deletePath, gate);
    menuOf(tricky);
    test::clickNamed(window, "commentDelete");
    ASSERT_TRUE(test::processUntil([&] { return visible("alertTitle"); }));
    QMetaObject::invokeMethod(test::namedItem(window, "deleteCommentConfirmation"), "answer", Q_ARG(QVariant, 0));
    ASSERT_TRUE(test::processUntil([&] { return requestsTo(deletePath) == 1; }, 20000));
    EXPECT_TRUE(comments()->deleting().isEmpty());
    EXPECT_FALSE(visible("alertTitle"));
    // The answer is still held, and the comment is still listed: it is not removed ahead of the
    // service's answer.
    EXPECT_EQ(shownComments().size(), 2u);
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return shownComments() == std::vector<std::string>{"c1"}; }, 20000));
    // This is the path the unencoded id would have led to; the post must also still be in the
    // feed.
    EXPECT_EQ(requestsTo("posts/p1/delete"), 0u);
    EXPECT_TRUE(model.posts()->rowOf("p1") >= 0);

    // A refused deletion leaves the list and shows why.
    community.failNext("comments/c1/delete", FakeReply::json(R"({"error":"Нельзя"})", 403));
    // Sets the pending id and confirms on the model directly, without the menu and the dialog,
    // which were covered above.
    comments()->setDeleting("c1");
    comments()->confirmDeletion();
    ASSERT_TRUE(test::processUntil([&] { return comments()->hasError(); }, 20000));
    EXPECT_EQ(textOf("commentsErrorText"), "Нельзя");
    EXPECT_EQ(shownComments(), std::vector<std::string>{"c1"});
}

TEST_F(CommentsSheet, AReportOpensOverTheCommentsForThatComment) {
    community.addComments("p1", {comment("c1", "Грубость")});
    openComments();
    ASSERT_TRUE(waitLoaded());
    menuOf("c1");
    test::clickNamed(window, "commentReport");
    ASSERT_TRUE(test::processUntil([&] { return comments()->reporting() == "c1"; })) << menuOf("c1").join(',').toStdString();
    ASSERT_TRUE(test::processUntil([&] { return visible("reportSheet"); }));
    // The comments sheet stays open beneath the report, and is still there after the report is
    // closed.
    EXPECT_TRUE(sheet());
    // The complaint goes to the fake service, as the feed's model does.
    auto* report = qobject_cast<PimReportSheetModel*>(
        test::namedItem(window, "reportSheet")->property("model").value<QObject*>());
    ASSERT_TRUE(report);
    // Has to come before the submit, which sends through whatever the report's model was given.
    report->use(api(), mainActor.get_executor());
    test::typeNamed(window, "reportReason", "Спам");
    test::clickNamed(window, "reportSubmit");
    ASSERT_TRUE(test::processUntil([&] { return community.reports().size() == 1; }, 20000));
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(json::parse(community.reports()[0]),
              json::parse(R"({"postID":"p1","commentID":"c1","reason":"Спам"})"));
    ASSERT_TRUE(test::processUntil([&] { return visible("reportDone"); }, 20000));
    test::clickNamed(window, "reportDone");
    // Closing the report clears the id in `reporting`, so a later report starts afresh.
    ASSERT_TRUE(test::processUntil([&] { return comments()->reporting().isEmpty(); }));
    EXPECT_TRUE(sheet());
}

TEST_F(CommentsSheet, HidingAnAuthorBlocksItThenReloads) {
    FakeAuthor rude{"u9", "rude", "Грубиян", std::nullopt};
    community.addComments("p1", {comment("c1", "Фу", rude)});
    openComments();
    ASSERT_TRUE(waitLoaded());
    const std::size_t loads = loadsOf("p1");
    menuOf("c1");
    // No confirmation is asked.
    test::clickNamed(window, "commentHideAuthor");
    ASSERT_TRUE(test::processUntil([&] { return loadsOf("p1") == loads + 1; }, 20000));
    // Checked as soon as the reload's request is seen, so the block must have reached the service
    // before the reload was sent.
    EXPECT_EQ(community.blockedIDs(), std::vector<std::string>{"u9"});

    // A refused block still reloads; its failure is the model's to show.
    community.failNext("block", FakeReply::json(R"({"error":"Не вышло"})", 400));
    comments()->startHideAuthor("c1");
    ASSERT_TRUE(test::processUntil([&] { return loadsOf("p1") == loads + 2; }, 20000));
    // The error lands in the feed's model, while the sheet's own error stays unset.
    EXPECT_EQ(model.errorValue(), "Не вышло");
    EXPECT_FALSE(comments()->hasError());
}

TEST_F(CommentsSheet, AnOlderAnswerNeverReplacesANewerList) {
    community.addComments("p1", {comment("c1", "Мур")});
    // The first load is answered with the list as it is now, but late.
    auto late = std::make_shared<Gate>();
    community.holdNext("posts/p1/comments", late);
    openComments();
    // The first request has to reach the service before "c2" is added, so that its held answer
    // carries the list with "c1" alone.
    ASSERT_TRUE(test::processUntil([&] { return loadsOf("p1") == 1; }, 20000));
    community.addComments("p1", {comment("c2", "Мяу")});
    comments()->startLoad();
    ASSERT_TRUE(test::processUntil([&] { return shownComments().size() == 2; }, 20000));
    // The first load is still unanswered, yet loading has ended: only the latest load counts.
    EXPECT_FALSE(comments()->loading());

    late->open();
    // There is no event to wait for when the point is that nothing changes, so time is simply
    // given for the late answer to arrive.
    test::processUntil([] { return false; }, 200);
    // Had the late answer been taken, the list would have shrunk back to "c1".
    EXPECT_EQ(shownComments(), (std::vector<std::string>{"c1", "c2"}));
    // A late failure is dropped as well.
    auto failing = std::make_shared<Gate>();
    community.failNext("posts/p1/comments", FakeReply::json(R"({"error":"Поздно"})", 400).after(failing));
    comments()->startLoad();
    // The third request has to arrive before the fourth is started, or the fourth could take the
    // held failure instead.
    ASSERT_TRUE(test::processUntil([&] { return loadsOf("p1") == 3; }, 20000));
    comments()->startLoad();
    ASSERT_TRUE(test::processUntil([&] { return loadsOf("p1") == 4; }, 20000));
    // Gives the fourth load time to finish, so that the failure released next belongs to a load
    // already replaced.
    test::processUntil([] { return false; }, 200);
    failing->open();
    test::processUntil([] { return false; }, 300);
    EXPECT_FALSE(comments()->hasError());
}

}  // namespace
}  // namespace qm
