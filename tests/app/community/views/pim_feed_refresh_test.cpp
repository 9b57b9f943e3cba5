// The feed's pull-to-refresh: the gesture's rules, and the item in the feed
// fed with phased wheel events as a trackpad sends them.
#include "tests/app/community/views/feed_view_fixture.hpp"

#include <vector>

#include <gtest/gtest.h>

#include <QWheelEvent>

#include "app/community/views/pim_feed_refresh.hpp"
#include "app/community/views/pull_to_refresh_tracker.hpp"

namespace qm {
namespace {

struct Scroll {
    Qt::ScrollPhase phase;
    double delta;
    bool atTop = true;
};

TEST(PullToRefreshTracker, RefreshesOnceForANetPullOfSeventyTwoFromTheTop) {
    struct Case {
        const char* name;
        std::vector<Scroll> events;
        bool refreshes;
    };
    const Case cases[] = {
        {"72 points", {{Qt::ScrollBegin, 0}, {Qt::ScrollUpdate, 40}, {Qt::ScrollUpdate, 32}, {Qt::ScrollEnd, 0}}, true},
        {"71 points", {{Qt::ScrollBegin, 0}, {Qt::ScrollUpdate, 40}, {Qt::ScrollUpdate, 31}, {Qt::ScrollEnd, 0}}, false},
        {"80 down and 20 back: the net 60",
         {{Qt::ScrollBegin, 0}, {Qt::ScrollUpdate, 80}, {Qt::ScrollUpdate, -20}, {Qt::ScrollEnd, 0}},
         false},
        {"scrolling away first never goes below 0",
         {{Qt::ScrollBegin, 0}, {Qt::ScrollUpdate, -50}, {Qt::ScrollUpdate, 72}, {Qt::ScrollEnd, 0}},
         true},
        {"begun away from the top, then pulled past it",
         {{Qt::ScrollBegin, 0, false}, {Qt::ScrollUpdate, 200, true}, {Qt::ScrollEnd, 0, true}},
         false},
        {"momentum after the lift adds nothing",
         {{Qt::ScrollBegin, 0}, {Qt::ScrollUpdate, 50}, {Qt::ScrollMomentum, 40}, {Qt::ScrollEnd, 0}},
         false},
        {"a mouse wheel without phases",
         {{Qt::NoScrollPhase, 120}, {Qt::NoScrollPhase, 120}, {Qt::NoScrollPhase, 120}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullToRefreshTracker tracker;
        int refreshes = 0;
        for (const Scroll& s : c.events) refreshes += tracker.onScroll(s.phase, s.delta, s.atTop) ? 1 : 0;
        EXPECT_EQ(refreshes, c.refreshes ? 1 : 0);
        // Every gesture ends idle.
        EXPECT_EQ(tracker.pull, 0);
        if (c.events.back().phase == Qt::ScrollEnd) {
            EXPECT_FALSE(tracker.eligible);
        }
    }
}

// A trackpad gesture over the feed's list at `point` (scene coordinates):
// began, the pulls, ended.
void pull(QQuickWindow* window, QPointF point, const std::vector<double>& deltas) {
    const auto send = [&](Qt::ScrollPhase phase, double delta) {
        QWheelEvent event(point, window->mapToGlobal(point), QPoint(0, int(delta)), QPoint(0, int(delta * 8)),
                          Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(window, &event);
    };
    send(Qt::ScrollBegin, 0);
    for (double delta : deltas) send(Qt::ScrollUpdate, delta);
    send(Qt::ScrollEnd, 0);
    QCoreApplication::processEvents();
}

TEST(PimFeedRefresh, APullOverTheFeedRefreshesItOnceAndNoneWhileOneRuns) {
    test::FeedViewFixture f;
    f.community.addPosts(test::numberedPosts(3));
    f.openLoaded();
    auto* refresh = qobject_cast<PimFeedRefresh*>(f.item("feedPullRefresh"));
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->attached());
    QQuickItem* list = f.item("feedList");
    const QPointF over = list->mapToScene({list->width() / 2, 60});

    auto gate = std::make_shared<test::Gate>();
    f.community.holdNext("posts", gate);
    pull(f.window, over, {30, 30, 12});
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 2; }, 20000));
    EXPECT_TRUE(f.presenter()->refreshing());
    // A second pull while it runs, and one over another part of the window.
    pull(f.window, over, {100});
    QQuickItem* bar = f.item("feedTabBar");
    pull(f.window, bar->mapToScene({10, 10}), {100});
    test::processUntil([] { return false; }, 100);
    EXPECT_EQ(f.feedQueries().size(), 2u);

    gate->open();
    // The item's task hears of its end after the presenter lowers the flag:
    // both settle.
    ASSERT_TRUE(
        test::processUntil([&] { return !f.presenter()->refreshing() && !refresh->refreshing(); }, 20000));
    // Outside the list nothing counts; over it, a pull works again.
    pull(f.window, bar->mapToScene({10, 10}), {100});
    test::processUntil([] { return false; }, 50);
    EXPECT_EQ(f.feedQueries().size(), 2u);
    pull(f.window, over, {72});
    ASSERT_TRUE(test::processUntil([&] { return f.feedQueries().size() == 3; }, 20000));
}

TEST(PimFeedRefresh, AFeedClosedDuringARefreshCancelsItAndHearsNoMore) {
    test::FeedViewFixture f;
    f.community.addPosts(test::numberedPosts(3));
    f.openLoaded();
    QQuickItem* list = f.item("feedList");
    const QPointF over = list->mapToScene({list->width() / 2, 60});
    auto gate = std::make_shared<test::Gate>();
    f.community.holdNext("posts", gate);
    pull(f.window, over, {80});
    ASSERT_TRUE(test::processUntil([&] { return f.model.loading(); }, 20000));

    f.window->setProperty("shown", false);
    ASSERT_TRUE(test::processUntil([&] { return !f.feed(); }));
    // The refresh's load is cancelled: the model stops loading at once and
    // shows no error.
    ASSERT_TRUE(test::processUntil([&] { return !f.model.loading(); }, 20000));
    EXPECT_FALSE(f.model.error());
    gate->open();
    const std::size_t asked = f.feedQueries().size();
    pull(f.window, over, {80});
    test::processUntil([] { return false; }, 100);
    EXPECT_EQ(f.feedQueries().size(), asked);
}

}  // namespace
}  // namespace qm
