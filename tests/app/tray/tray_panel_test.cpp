// The tray item on a display of its own, as a desktop's tray sees it over
// D-Bus: the item registers, its tooltip title and paw follow the
// connection, a click toggles the popup, which hides when it loses the
// focus, the menu's actions work, and a tray that restarts gets the item again.
#include "app/shell/tray_panel.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <future>
#include <memory>

#include "app/connection/connection_texts.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/view_engine.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/tray/tray_desktop.hpp"

namespace qm {
namespace {

using test::FakeReply;

// The pixels of the largest picture that lie inside a pine area: pine
// themselves, and pine 3 pixels away in each direction. An outlined paw has
// none; a filled one has many.
int pineInterior(const std::vector<test::TrayPixmap>& pixmaps) {
    if (pixmaps.empty()) return 0;
    const auto& largest = *std::max_element(pixmaps.begin(), pixmaps.end(),
                                            [](const auto& a, const auto& b) { return a.width < b.width; });
    const auto pine = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= largest.width || y >= largest.height) return false;
        const std::size_t at = (static_cast<std::size_t>(y) * largest.width + x) * 4;  // A, R, G, B
        return largest.argb[at] > 200 && largest.argb[at + 1] < 80 && largest.argb[at + 2] < 110;
    };
    int count = 0;
    for (int y = 0; y < largest.height; ++y) {
        for (int x = 0; x < largest.width; ++x) {
            if (pine(x, y) && pine(x - 3, y) && pine(x + 3, y) && pine(x, y - 3) && pine(x, y + 3)) ++count;
        }
    }
    return count;
}

class TrayPanelTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    TrayPanelTest() {
        if (!test::trayDesktop()) return;
        consent();
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()));
        AppContext::Backends backends;
        backends.tunnels = connections.tunnels;
        backends.activator = activator;
        backends.location = DirectSystemExtension::Location{{}, {}, true};
        backends.notifier = notifier;
        backends.requests = requests;
        context = std::make_unique<AppContext>(*services, mainActor.get_executor(), std::move(backends));
        setUpViewEngine(engine);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(context.get())}})));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        tray = context->showTray(engine);
    }
    ~TrayPanelTest() override {
        window.reset();
        context.reset();
    }
    void SetUp() override {
        if (!test::trayDesktop()) GTEST_SKIP() << "Xvfb or dbus-daemon cannot run here";
        ASSERT_TRUE(tray);
        ASSERT_TRUE(test::processUntil([&] { return !watcher().registrations().empty(); }));
    }

    test::FakeStatusNotifierWatcher& watcher() { return test::trayDesktop()->watcher; }
    std::string item() { return watcher().registrations().back(); }

    // Runs `ask` off the Qt thread, which answers the item's calls meanwhile.
    template <class Ask>
    auto fromTray(Ask ask) {
        auto answer = std::async(std::launch::async, std::move(ask));
        EXPECT_TRUE(test::processUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
        return answer.get();
    }
    std::optional<std::string> toolTip() {
        return fromTray([this, name = item()] { return watcher().toolTipTitle(name); });
    }
    // The icon's pine interior, or -1 when the item did not answer.
    int pawInterior() {
        const auto pixmaps = fromTray([this, name = item()] { return watcher().iconPixmaps(name); });
        return pixmaps && !pixmaps->empty() ? pineInterior(*pixmaps) : -1;
    }
    bool click() {
        return fromTray([this, name = item()] { return watcher().activate(name, 10, 10); });
    }

    std::unique_ptr<AppContext> context;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    TrayPanel* tray = nullptr;
};

TEST_F(TrayPanelTest, TheItemShowsTheStatusAndItsPawFollowsTheConnection) {
    EXPECT_EQ(toolTip(), "Квиллмир — Выключен");
    EXPECT_EQ(pawInterior(), 0);  // the outlined paw

    run(context->model()->loadSavedState());
    context->model()->connect("user_connect");
    ASSERT_TRUE(until([&] { return context->model()->connected(); })) << context->model()->errorValue().toStdString();
    ASSERT_TRUE(until([&] { return toolTip() == "Квиллмир — Подключён"; }, 10000));
    EXPECT_GT(pawInterior(), 100);  // the filled paw

    context->model()->disconnect("user_disconnect");
    ASSERT_TRUE(until([&] { return toolTip() == "Квиллмир — Выключен"; }, 10000));
    EXPECT_EQ(pawInterior(), 0);
}

TEST_F(TrayPanelTest, AClickTogglesThePopupAndLosingTheFocusHidesIt) {
    QQuickWindow* popup = tray->popup();
    ASSERT_TRUE(popup);
    ASSERT_TRUE(click());
    ASSERT_TRUE(test::processUntil([&] { return popup->isVisible() && popup->isExposed(); }));
    EXPECT_EQ(popup->width(), 350);
    EXPECT_GT(popup->height(), 40);
    EXPECT_LE(popup->height(), 720);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(popup->geometry())) << popup->geometry().x() << "," << popup->geometry().y();
    EXPECT_TRUE(test::processUntil([&] { return popup->isActive(); }));

    // Another window takes the focus: the popup goes.
    window->show();
    window->requestActivate();
    ASSERT_TRUE(test::processUntil([&] { return !popup->isVisible(); }));
    EXPECT_TRUE(window->isVisible());

    // A click shows it, the next hides it.
    test::processUntil([] { return false; }, 500);
    ASSERT_TRUE(click());
    ASSERT_TRUE(test::processUntil([&] { return popup->isVisible(); }));
    ASSERT_TRUE(click());
    ASSERT_TRUE(test::processUntil([&] { return !popup->isVisible(); }));
}

TEST_F(TrayPanelTest, ThePopupsOpenAppActionShowsTheMainWindow) {
    context->shell()->hideApp();
    ASSERT_FALSE(window->isVisible());
    tray->togglePopup();
    QQuickWindow* popup = tray->popup();
    ASSERT_TRUE(test::processUntil([&] { return popup->isVisible(); }));
    QObject* open = test::findItem(popup->contentItem(), QStringLiteral("panelOpenApp"));
    ASSERT_TRUE(open);
    QMetaObject::invokeMethod(open, "clicked");
    ASSERT_TRUE(test::processUntil([&] { return window->isVisible(); }));
    EXPECT_TRUE(test::processUntil([&] { return !popup->isVisible(); }));
}

TEST_F(TrayPanelTest, TheMenuShowsTheWindowOffersTheUpdaterLaterAndQuits) {
    EXPECT_EQ(tray->showAction().text(), "Показать Квиллмир");
    EXPECT_EQ(tray->updateAction().text(), "Проверить обновления…");
    EXPECT_EQ(tray->quitAction().text(), "Выйти из Квиллмира");

    context->shell()->hideApp();
    ASSERT_FALSE(window->isVisible());
    tray->showAction().trigger();
    EXPECT_TRUE(test::processUntil([&] { return window->isVisible(); }));

    // Without an update engine the command stays disabled.
    EXPECT_FALSE(tray->updateAction().isEnabled());

    // Quitting ends the app's event loop (through the quit gate; no model is linked).
    QTimer::singleShot(0, &tray->quitAction(), &QAction::trigger);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST_F(TrayPanelTest, ATrayThatRestartsGetsTheItemAgain) {
    const auto before = watcher().registrations().size();
    watcher().leave();
    test::processUntil([] { return false; }, 200);
    // The app goes on meanwhile.
    context->shell()->hideApp();
    context->shell()->showMainWindow();
    watcher().comeBack();
    ASSERT_TRUE(test::processUntil([&] { return watcher().registrations().size() > before; }));
    EXPECT_EQ(toolTip(), "Квиллмир — Выключен");
}

}  // namespace
}  // namespace qm
