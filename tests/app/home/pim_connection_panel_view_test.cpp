// The connection panel's view in its two hosts, offscreen, over the real
// connection model: the tray's variant (350 wide, with its footer) and the
// home screen's sheet; what they show, a few of their pixels, the clicks and
// the hand-offs, and the poll following the window on and off screen.
#include <gtest/gtest.h>

#include <cmath>

#include <QGuiApplication>
#include <QTest>

#include "app/home/pim_palette.hpp"
#include "tests/app/home/connection_panel_fixture.hpp"

namespace qm {
namespace {

using test::readySnapshot;

const QByteArray trayWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere

Window {
    id: tray

    required property AppContext app
    property int openApps: 0

    width: 350
    height: Math.max(1, panel.implicitHeight)
    color: "white"

    PimConnectionPanelView {
        id: panel

        anchors.fill: parent
        app: tray.app
        showsFooter: true
        onOpenApp: tray.openApps += 1
    }
}
)";

// How far apart two colours are, channel by channel.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

class ConnectionPanelViewTest : public ::testing::Test, public test::ConnectionPanelFixture {
protected:
    QQuickItem* item(const char* name) {
        return test::findItem(views->window()->contentItem(), QString::fromLatin1(name));
    }
    QString textOf(const char* name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    bool shows(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target) << name;
        QTest::mouseClick(views->window(), Qt::LeftButton, {},
                          target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
        QCoreApplication::processEvents();
    }
    // The colour of the window's picture at a point of `name`.
    QColor pixelOf(const QImage& picture, const char* name, QPointF at) {
        const QPoint point = item(name)->mapToScene(at).toPoint();
        return picture.pixelColor(point);
    }
};

TEST_F(ConnectionPanelViewTest, TheTrayVariantShowsTheLiveConnectionAndItsFooter) {
    connectAndWait();
    tunnel->answerWith(readySnapshot(100, 1000, 100));
    QQuickWindow* window = views->createWindow(trayWindow);
    ASSERT_TRUE(window);
    // The first pass is over once its snapshot shows: its sleep has begun.
    ASSERT_TRUE(until([&] { return shows("panelConnection"); }));
    EXPECT_EQ(textOf("panelStatus"), "Подключено");
    tunnel->answerWith(readySnapshot(101, 3000, 600));
    advance(1);
    ASSERT_TRUE(until([&] { return textOf("panelReceiveRate") == "2 КБ/с"; }));
    EXPECT_EQ(textOf("panelSendRate"), "500 Б/с");
    EXPECT_EQ(textOf("panelNode"), "🇩🇪 Германия");
    EXPECT_EQ(textOf("panelDuration"), "2 мин");
    EXPECT_EQ(textOf("panelPrimary"), "Отключить");
    EXPECT_FALSE(shows("panelClose"));
    EXPECT_TRUE(shows("panelFooter"));
    EXPECT_TRUE(shows("panelConnection"));
    // As high as its content.
    ASSERT_TRUE(until([&] { return window->height() > 400; }));
    EXPECT_LT(window->height(), 720);
    const QQuickItem* footer = item("panelFooter");
    EXPECT_NEAR(footer->mapToScene({0, footer->height()}).y() + 22, window->height(), 1);

    const QImage picture = views->grab();
    EXPECT_EQ(picture.pixelColor(3, 3).rgb(), PimPalette::cream().rgb());
    EXPECT_EQ(pixelOf(picture, "panelRates", {6, 30}).rgb(), PimPalette::sage().rgb());
    // The main button of a live connection is outlined in coral.
    const QQuickItem* primary = item("panelPrimary");
    int nearest = 1000;
    for (int dy = -1; dy <= 2; ++dy) {
        nearest = std::min(nearest, distance(pixelOf(picture, "panelPrimary", {primary->width() / 2, dy * 1.0}),
                                             PimPalette::coral()));
    }
    EXPECT_LT(nearest, 40);

    click("panelOpenApp");
    EXPECT_EQ(window->property("openApps").toInt(), 1);

    // A mode row switches the running connection.
    click("panelMode.full");
    EXPECT_TRUE(vpn().changingConnection());
    EXPECT_EQ(textOf("panelPrimary"), "Отменить подключение");
    EXPECT_FALSE(item("panelMode.smart")->isEnabled());
    ASSERT_TRUE(advanceUntil([&] { return vpn().connected() && !vpn().changingConnection(); }));
}

TEST_F(ConnectionPanelViewTest, ThePollFollowsTheWindowOnAndOffScreen) {
    connectAndWait();
    tunnel->answerWith(readySnapshot(100, 0, 0));
    QQuickWindow* window = views->createWindow(trayWindow);
    ASSERT_TRUE(until([&] { return tunnel->questions() == 1 && shows("panelConnection"); }));
    advance(1);
    ASSERT_TRUE(until([&] { return tunnel->questions() == 2; }));

    window->hide();
    QCoreApplication::processEvents();
    advance(3);
    EXPECT_FALSE(until([&] { return tunnel->questions() > 2; }, 100));
    EXPECT_EQ(textOf("panelReceiveRate"), "—");

    window->show();
    ASSERT_TRUE(until([&] { return tunnel->questions() == 3; }));
}

TEST_F(ConnectionPanelViewTest, TheServerPageAndTheActionsMenu) {
    vpn().setStartMode(VPNModel::ConnectionMode::full);
    run(vpn().loadSavedState());
    views->createWindow(trayWindow);
    ASSERT_TRUE(shows("panelServerChoice"));
    EXPECT_TRUE(test::visibleTexts(item("panelServerChoice")).contains("Сервер: Автовыбор"));
    click("panelServerChoice");
    ASSERT_TRUE(until([&] { return shows("panelServersBack"); }));
    EXPECT_FALSE(shows("panelPrimary"));
    EXPECT_TRUE(shows("panelFooter"));
    ASSERT_TRUE(advanceUntil([&] { return !vpn().probingNodes() && shows("panelServer.n1"); }));
    EXPECT_EQ(plane.requests("/v1/access/config").size(), 1u);
    // The fixture's one node has no fake node behind it: unavailable.
    EXPECT_FALSE(item("panelServer.n1")->isEnabled());
    click("panelServersBack");
    EXPECT_TRUE(shows("panelPrimary"));

    // The actions: About shows the program's version and build; the update
    // check waits for the updater.
    click("panelActions");
    ASSERT_TRUE(until([&] { return shows("panelAbout"); }));
    EXPECT_FALSE(item("panelCheckForUpdates")->isEnabled());
    click("panelAbout");
    QWindow* about = nullptr;
    ASSERT_TRUE(until([&] {
        for (QWindow* w : QGuiApplication::topLevelWindows()) {
            if (w->objectName() == "aboutWindow" && w->isVisible()) about = w;
        }
        return about != nullptr;
    }));
    auto* aboutWindow = qobject_cast<QQuickWindow*>(about);
    ASSERT_TRUE(aboutWindow);
    EXPECT_EQ(aboutWindow->title(), "Квиллмир");
    EXPECT_EQ(test::findItem(aboutWindow->contentItem(), "aboutVersion")->property("text").toString(),
              "Версия 2.4.1 (сборка 318)");
    QQuickItem* close = test::findItem(aboutWindow->contentItem(), "aboutClose");
    QTest::mouseClick(aboutWindow, Qt::LeftButton, {}, close->mapToScene({close->width() / 2, 10}).toPoint());
    EXPECT_TRUE(until([&] { return !aboutWindow->isVisible(); }));
}

TEST_F(ConnectionPanelViewTest, TheSheetVariantClosesItselfAndHandsOffByClosing) {
    // No stored access: connecting asks the main window for sign-in.
    store.remove(SharedSecureStore::Account::active);
    QQuickWindow* window = views->openMainWindow();
    ASSERT_TRUE(window);
    // The mode choice a held small paw opens (it shows only while connected).
    QObject* home = nullptr;
    ASSERT_TRUE(until([&] { return item("homeScreen") != nullptr; }));
    home = item("homeScreen")->property("presenter").value<QObject*>();
    home->setProperty("showVPNChoices", true);
    ASSERT_TRUE(until([&] { return shows("connectionPanelSheet"); }));
    QQuickItem* sheet = item("connectionPanelSheet");
    EXPECT_EQ(QSizeF(sheet->width(), sheet->height()), QSizeF(480, 640));
    EXPECT_EQ(sheet->mapToScene({0, 0}), QPointF(0, 70));
    EXPECT_TRUE(shows("panelClose"));
    EXPECT_FALSE(shows("panelFooter"));
    EXPECT_EQ(textOf("panelStatus"), "Не подключено");

    const QImage picture = views->grab();
    // The window under the sheet is dimmed; the sheet is cream to its bottom.
    EXPECT_NE(picture.pixelColor(240, 20).rgb(), PimPalette::cream().rgb());
    EXPECT_EQ(picture.pixelColor(6, 76).rgb(), PimPalette::cream().rgb());
    EXPECT_EQ(picture.pixelColor(240, 705).rgb(), PimPalette::cream().rgb());

    click("panelClose");
    ASSERT_TRUE(until([&] { return !item("connectionPanelSheet"); }));
    EXPECT_FALSE(item("homeScreen")->property("presenter").value<QObject*>()->property("showVPNChoices").toBool());

    // Sign-in is needed: the panel hands off, which closes the sheet.
    home->setProperty("showVPNChoices", true);
    ASSERT_TRUE(until([&] { return shows("connectionPanelSheet"); }));
    click("panelPrimary");
    EXPECT_TRUE(vpn().needsActivation());
    ASSERT_TRUE(until([&] { return !item("connectionPanelSheet"); }));
    EXPECT_FALSE(item("homeScreen")->property("presenter").value<QObject*>()->property("showVPNChoices").toBool());
}

}  // namespace
}  // namespace qm
