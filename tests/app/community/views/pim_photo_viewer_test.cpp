// The photo viewer: its zoom and drag rules, and its window (one at a time,
// titled with the post's name, full screen, closed by Escape and its button).
#include "tests/app/community/views/feed_view_fixture.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <QStyleHints>

#include "app/community/views/photo_zoom.hpp"
#include "app/community/views/pim_photo_viewer_state.hpp"
#include "app/community/views/pim_photo_windows.hpp"

namespace qm {
namespace {

// Builds a state by plain assignment, with no gesture involved, so a row can start from any scale
// and offset. Leaving the offset out means (0, 0), which makes at(1) the centred resting state
// that the rows ending at zoom 1 compare against.
PhotoZoom at(double scale, QPointF offset = {}) {
    PhotoZoom zoom;
    zoom.scale = scale;
    zoom.offset = offset;
    return zoom;
}

// Each row runs one action on a starting state and checks scale and offset together. The scale
// stays between 1 and 6: 4 × 2 = 8 becomes 6, and 1.2 × 0.5 = 0.6 becomes 1. An action that lands
// on 1 also drops the offset, while the other zoom changes that start with an offset keep it.
TEST(PhotoZoom, EachGestureAndActionSettlesWithinItsBounds) {
    struct Case {
        const char* name;
        PhotoZoom from;
        std::function<void(PhotoZoom&)> act;
        PhotoZoom expected;
    };
    // The drag rows capture this size by reference, so it must be declared before the table and
    // live as long as it. At scale 3 the limits are (3 - 1) × 1000 / 2 = 1000 across and (3 - 1) ×
    // 600 / 2 = 600 down, so 900 + 500 = 1400 stops at 1000 and -5000 stops at -600.
    const QSizeF viewer(1000, 600);
    const Case cases[] = {
        {"a pinch below 1 keeps 1", at(1.2, {30, 0}), [](PhotoZoom& z) { z.pinchEnded(0.5); }, at(1)},
        {"a pinch above 6 keeps 6", at(4, {30, 10}), [](PhotoZoom& z) { z.pinchEnded(2); }, at(6, {30, 10})},
        {"a pinch within the bounds keeps the offset", at(2, {30, 10}), [](PhotoZoom& z) { z.pinchEnded(1.5); },
         at(3, {30, 10})},
        {"double click at 1", at(1), [](PhotoZoom& z) { z.doubleClick(); }, at(2.5)},
        {"double click at 2.5", at(2.5, {5, 5}), [](PhotoZoom& z) { z.doubleClick(); }, at(1)},
        {"double click at 6", at(6, {5, 5}), [](PhotoZoom& z) { z.doubleClick(); }, at(1)},
        {"double click at 1.2", at(1.2), [](PhotoZoom& z) { z.doubleClick(); }, at(1)},
        {"zoom in at 5 stops at 6", at(5, {7, 7}), [](PhotoZoom& z) { z.zoomIn(); }, at(6, {7, 7})},
        {"zoom out at 1.2 centres at 1", at(1.2, {7, 7}), [](PhotoZoom& z) { z.zoomOut(); }, at(1)},
        {"zoom out at 6 keeps the offset", at(6, {7, 7}), [](PhotoZoom& z) { z.zoomOut(); }, at(4, {7, 7})},
        {"reset", at(4, {7, 7}), [](PhotoZoom& z) { z.reset(); }, at(1)},
        {"a drag at 1 moves nothing", at(1), [&](PhotoZoom& z) { z.dragEnded({300, 200}, viewer); }, at(1)},
        {"a drag at 3 within the margin", at(3), [&](PhotoZoom& z) { z.dragEnded({300, -200}, viewer); },
         at(3, {300, -200})},
        {"a drag at 3 stops at (scale-1)·W/2 and (scale-1)·H/2", at(3, {900, 0}),
         [&](PhotoZoom& z) { z.dragEnded({500, -5000}, viewer); }, at(3, {1000, -600})},
        {"a drag the other way", at(3), [&](PhotoZoom& z) { z.dragEnded({-5000, 5000}, viewer); },
         at(3, {-1000, 600})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhotoZoom zoom = c.from;
        // The action changes a copy, because the rows are const and each keeps its own starting
        // state.
        c.act(zoom);
        EXPECT_DOUBLE_EQ(zoom.scale, c.expected.scale);
        EXPECT_EQ(zoom.offset, c.expected.offset);
    }
}

// The state holds a live drag and magnification beside the settled offset and scale. The shown
// values combine the two during a gesture, and ending the gesture moves the result into the
// settled values and clears the live one. The view size comes first because the drag limits are
// worked out from it.
TEST(PhotoZoom, WhatIsShownFollowsAPinchOrDragInProgress) {
    PimPhotoViewerState state;
    state.setViewSize({1000, 600});
    // At zoom 1 a drag shows nothing.
    state.setDrag({40, 40});
    // At scale 1 the limit is (1 - 1) × W / 2 = 0 on both axes, so the live drag is cut to
    // nothing.
    EXPECT_EQ(state.shownOffset(), QPointF());
    state.dragEnded({40, 40});
    EXPECT_EQ(state.offset(), QPointF());

    // A pinch shows its zoom within the bounds as it runs.
    state.setMagnification(0.4);
    EXPECT_DOUBLE_EQ(state.shownZoom(), 1);
    state.setMagnification(9);
    EXPECT_DOUBLE_EQ(state.shownZoom(), 6);
    // The end applies the factor it is given to the settled scale, which is still 1, so 1 × 3 = 3.
    // The live 0.4 and 9 only affected what was shown.
    state.pinchEnded(3);
    EXPECT_DOUBLE_EQ(state.scale(), 3);
    // The live factor must return to 1, or it would be applied again on top of the new scale.
    EXPECT_DOUBLE_EQ(state.magnification(), 1);

    // At scale 3 in a 1000 × 600 view the limits are 1000 and 600, so this small drag is shown in
    // full.
    state.setDrag({40, -20});
    EXPECT_EQ(state.shownOffset(), QPointF(40, -20));
    state.dragEnded({40, -20});
    EXPECT_EQ(state.offset(), QPointF(40, -20));
    // The drag is now part of the offset; left in place, it would be counted twice.
    EXPECT_EQ(state.drag(), QPointF());
}

// The viewer opened from the feed: one window at a time.
TEST(PimPhotoViewer, OpensOneWindowAtATimeTitledWithTheCatsName) {
    test::FeedViewFixture f;
    test::FakePost first;
    first.id = "p1";
    first.name = "Мурка";
    test::FakePost second;
    second.id = "p2";
    second.name = "Барсик";
    f.community.addPosts({first, second});
    f.openLoaded();
    auto* windows = PimPhotoWindows::of(f.view.engine());
    ASSERT_TRUE(windows);

    // Opens the photo through the feed's own QML function, called by name, with the post taken
    // from the model's row as a delegate would have it. The result of the call is not checked
    // here, so a failed call shows up in the window checks that follow.
    const auto open = [&](int row, const QString& name) {
        const QVariant post = f.model.posts()->data(f.model.posts()->index(row), PimPostListModel::PostRole);
        QMetaObject::invokeMethod(f.feed(), "openPhoto", Q_ARG(QVariant, post), Q_ARG(QVariant, name));
        QCoreApplication::processEvents();
    };
    open(0, "Мурка");
    // A QPointer turns null when its window is destroyed. Opening the next photo may delete this
    // one, and a plain pointer could not be tested after that.
    QPointer<QQuickWindow> viewer = windows->window();
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(test::processUntil([&] { return viewer->isVisible(); }));
    EXPECT_EQ(viewer->title(), "Мурка");
    EXPECT_EQ(viewer->windowStates() & Qt::WindowFullScreen, Qt::WindowFullScreen);
    EXPECT_EQ(test::findItem(viewer->contentItem(), "photoViewerName")->property("text").toString(), "Мурка");

    open(1, "Барсик");
    QPointer<QQuickWindow> next = windows->window();
    ASSERT_TRUE(next);
    EXPECT_NE(next, viewer);
    // The first is closed (and goes); the second is shown.
    EXPECT_TRUE(test::processUntil([&] { return !viewer || !viewer->isVisible(); }));
    EXPECT_TRUE(test::processUntil([&] { return next->isVisible(); }));
    EXPECT_EQ(next->title(), "Барсик");

    // Escape closes it, and so does its button; the feed stays as it was.
    QTest::keyClick(next, Qt::Key_Escape);
    EXPECT_TRUE(test::processUntil([&] { return !next->isVisible(); }));
    open(0, "Мурка");
    QQuickWindow* third = windows->window();
    // A click needs a window that is really on screen, so exposure is awaited as well as
    // visibility.
    ASSERT_TRUE(test::processUntil([&] { return third->isVisible() && third->isExposed(); }));
    QQuickItem* close = test::findItem(third->contentItem(), "photoViewerClose");
    ASSERT_TRUE(close);
    // mouseClick takes window coordinates, so the button's centre is mapped from the button to the
    // scene first.
    QTest::mouseClick(third, Qt::LeftButton, {}, close->mapToScene({close->width() / 2, close->height() / 2}).toPoint());
    EXPECT_TRUE(test::processUntil([&] { return !third->isVisible(); }));
    EXPECT_TRUE(f.window->isVisible());
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"p1", "p2"}));
}

// Drives the zoom with real mouse events and reads it back from both the state object and the
// drawn item, so the QML bindings between them are covered too.
TEST(PimPhotoViewer, ADoubleClickZoomsToTwoAndAHalfAndBack) {
    test::FeedViewFixture f;
    f.community.addPosts(test::numberedPosts(1));
    f.openLoaded();
    auto* windows = PimPhotoWindows::of(f.view.engine());
    const QVariant post = f.model.posts()->data(f.model.posts()->index(0), PimPostListModel::PostRole);
    windows->open(post, "Котик p1", f.model.remotePhotos());
    QQuickWindow* viewer = windows->window();
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(test::processUntil([&] { return viewer->isExposed(); }));
    auto* zoom = qobject_cast<PimPhotoViewerState*>(viewer->property("zoom").value<QObject*>());
    ASSERT_TRUE(zoom);
    const QPoint centre(viewer->width() / 2, viewer->height() / 2);
    QTest::mouseDClick(viewer, Qt::LeftButton, {}, centre);
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(zoom->scale(), 2.5);
    QQuickItem* photo = test::findItem(viewer->contentItem(), "photoViewerPhoto");
    // The item's own scale must follow the state, or the zoom would change without being seen.
    EXPECT_DOUBLE_EQ(photo->scale(), 2.5);
    // Zoomed, a drag moves the photo, no further than its zoomed margin.
    const auto drag = [&](QPoint by) {
        QTest::mousePress(viewer, Qt::LeftButton, {}, centre);
        // The way is split into ten moves, {6, 4} at a time for {60, 40}, so the viewer sees a
        // continuing drag and not a single jump.
        for (int step = 1; step <= 10; ++step) QTest::mouseMove(viewer, centre + by * step / 10);
        QTest::mouseRelease(viewer, Qt::LeftButton, {}, centre + by);
        QCoreApplication::processEvents();
    };
    drag({60, 40});
    EXPECT_EQ(zoom->offset(), QPointF(60, 40));
    EXPECT_EQ(zoom->shownOffset(), QPointF(60, 40));
    const QSizeF size = zoom->viewSize();
    drag({350, 350});
    drag({350, 350});
    // The window's size depends on the screen, so the expected value is the smaller of the full
    // drag, 60 + 350 + 350 = 760, and the limit at scale 2.5, which is 1.5 × W / 2. A width of
    // 1000 gives 750, and a width of 1600 leaves 760.
    EXPECT_DOUBLE_EQ(zoom->offset().x(), std::min(60.0 + 700, 1.5 * size.width() / 2));
    EXPECT_DOUBLE_EQ(zoom->offset().y(), std::min(40.0 + 700, 1.5 * size.height() / 2));

    // Waiting past the double-click interval keeps the last drag's press from being paired with
    // the next click.
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    QTest::mouseDClick(viewer, Qt::LeftButton, {}, centre);
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(zoom->scale(), 1);
    // Going back to 1 also centres the photo, since no offset is allowed at that scale.
    EXPECT_EQ(zoom->offset(), QPointF());
    // At zoom 1 a drag moves nothing.
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    drag({80, 80});
    EXPECT_EQ(zoom->offset(), QPointF());
    viewer->close();
}

}  // namespace
}  // namespace qm
