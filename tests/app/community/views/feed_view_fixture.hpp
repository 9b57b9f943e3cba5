#pragma once

// What the feed screen's tests share: the community model over the fake
// community service in virtual time, and the feed view over that model in a
// window of the app's size; clicks go to items by object name.

#include <gtest/gtest.h>

// The community fixture's Asio headers come before Qt's "emit" macro.
#include "tests/app/community/views/community_model_fixture.hpp"

#include <QQmlContext>
#include <QSignalSpy>
#include <QTest>

#include "shared/controlplane/access_api_request_rules.hpp"

#include "app/community/views/pim_community_presenter.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm::test {

inline const QByteArray feedWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property AppContext app
    property bool recovering: false
    property bool shown: true
    width: 480; height: 780
    Loader {
        anchors.fill: parent
        active: root.shown
        sourceComponent: PimCommunityView {
            model: community
            app: root.app
            recovering: root.recovering
        }
    }
}
)";

class FeedViewFixture : public CommunityModelFixture {
public:
    FeedViewFixture() {
        community.setProfile(FakeProfile{});
        view.engine().rootContext()->setContextProperty(QStringLiteral("community"), &model);
    }
    ~FeedViewFixture() {
        if (window) window->close();
    }

    // Opens the window with the feed (its tasks start at once).
    void open() {
        window = view.createWindow(feedWindow);
        ASSERT_TRUE(window);
        ASSERT_TRUE(feed());
        presenter()->setActive(false);
    }
    QQuickItem* feed() { return findItem(window->contentItem(), QStringLiteral("communityView")); }
    PimCommunityPresenter* presenter() {
        return qobject_cast<PimCommunityPresenter*>(feed()->property("presenter").value<QObject*>());
    }
    QQuickItem* item(const QString& name) { return findItem(window->contentItem(), name); }
    bool shown(const QString& name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void click(const QString& name) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target && target->isVisible()) << name.toStdString();
        clickAt(target, {target->width() / 2, target->height() / 2});
    }
    void clickAt(QQuickItem* target, QPointF point) {
        QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene(point).toPoint());
        QCoreApplication::processEvents();
    }
    // Moves virtual time on, letting the Qt thread run what falls due.
    void advance(double seconds) { ASSERT_TRUE(advanceProcessing(*time, seconds)); }
    // Turns the event loop until the model is idle (its loads answered).
    // A load can follow the one just ended (a hidden author's reload), so
    // the feed counts as settled only once it stays idle for a moment.
    bool settle() {
        for (int round = 0; round < 20; ++round) {
            if (!processUntil([&] { return !model.loading(); }, 20000)) return false;
            processUntil([] { return false; }, 30);
            if (!model.loading()) return true;
        }
        return false;
    }
    // The first page as a newly shown feed loads it.
    void openLoaded() {
        open();
        advance(PimCommunityPresenter::filterDelay);
        ASSERT_TRUE(processUntil([&] { return feedQueries().size() == 1 && !model.loading(); }, 20000));
        settle();
    }

    ViewFixture view;
    QQuickWindow* window = nullptr;
};

}  // namespace qm::test
