// The app's frame around its main window, offscreen: closing hides and
// keeps the window's state, "Показать Квиллмир" (Ctrl+0) brings it back, the
// pending-report loop runs with the window's content, each return of the app
// to the front re-enables push, and a click on a notification routes through
// the app's objects to the support chat and the window.
#include "app/shell/app_shell.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <boost/asio/co_spawn.hpp>

#include "app/shell/app_context.hpp"
#include "app/shell/pending_report_loop.hpp"
#include "app/shell/recording_push_delegate.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/notification_permission.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

QQuickItem* item(test::ViewFixture& view, const char* name) {
    return test::findItem(view.window()->contentItem(), QString::fromLatin1(name));
}

TEST(AppShell, ClosingHidesTheAppAndKeepsTheWindowAsItWas) {
    test::ViewFixture view;
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    AppShell& shell = *view.app().shell();
    EXPECT_EQ(shell.mainWindow(), window);

    // Some state of the screen: the consent screen's decline note.
    QMetaObject::invokeMethod(item(view, "consentDecline"), "clicked");
    ASSERT_TRUE(item(view, "declineNote")->isVisible());

    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(view.window(), window);  // not destroyed

    shell.showMainWindow();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(item(view, "declineNote")->isVisible());

    // Ctrl+W closes the same way.
    ASSERT_TRUE(test::processUntil([&] { return window->isActive(); }));
    QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(test::processUntil([&] { return !window->isVisible(); }));
    shell.showMainWindow();
    EXPECT_TRUE(item(view, "declineNote")->isVisible());
}

TEST(AppShell, ControlZeroBringsTheWindowForward) {
    test::ViewFixture view;
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(test::processUntil([&] { return window->isActive(); }));
    window->showMinimized();
    ASSERT_EQ(window->visibility(), QWindow::Minimized);
    QTest::keyClick(window, Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(test::processUntil([&] { return window->visibility() == QWindow::Windowed; }));
}

TEST(AppShell, HidingHidesEveryWindowOfTheApp) {
    test::ViewFixture view;
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    QQuickWindow other;
    other.show();
    view.app().shell()->hideApp();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(other.isVisible());
}

TEST(AppShell, ThePendingReportLoopRunsWithTheWindowsContent) {
    test::ViewFixture view;
    const PendingReportLoop& reports = view.app().shell()->reports();
    EXPECT_FALSE(reports.running());
    ASSERT_TRUE(view.openMainWindow());
    EXPECT_TRUE(reports.running());
}

TEST(AppShell, EachReturnToTheFrontAfterTheFirstEnablesPush) {
    QtExecutionContext mainActor;
    auto push = std::make_shared<RecordingPushDelegate>();
    VirtualTime time;
    auto loop = std::make_unique<PendingReportLoop>(
        mainActor.get_executor(), time, [] { return std::optional<std::string>(); },
        [](std::string) -> boost::asio::awaitable<bool> { co_return false; });
    AppShell shell(mainActor.get_executor(), push, std::move(loop));
    // The test plays the application's states itself: a window an earlier
    // test left behind must not move the real one meanwhile.
    QObject::disconnect(qGuiApp, &QGuiApplication::applicationStateChanged, &shell, nullptr);

    // The state the app starts in does not count, whatever it is: when it
    // is not active yet, its first activation is that start.
    if (qGuiApp->applicationState() != Qt::ApplicationActive) shell.applicationStateChanged(Qt::ApplicationActive);
    shell.applicationStateChanged(Qt::ApplicationInactive);
    shell.applicationStateChanged(Qt::ApplicationHidden);
    test::processUntil([] { return false; }, 30);
    EXPECT_TRUE(push->steps.empty());

    shell.applicationStateChanged(Qt::ApplicationActive);
    shell.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(test::processUntil([&] { return push->steps.size() == 2; }));
    EXPECT_EQ(push->steps, (std::vector<std::string>{"enable", "enable"}));
}

TEST(AppShell, ANotificationClickOpensTheChatAndRaisesTheWindow) {
    test::ViewFixture view;
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    auto& notifier = dynamic_cast<RecordingUserNotifier&>(*view.app().backends().notifier);
    SupportNavigation& support = *view.app().support();

    view.app().shell()->hideApp();
    notifier.click({"daily-free-warning", {}});
    EXPECT_TRUE(test::processUntil([&] { return window->isVisible(); }));
    EXPECT_FALSE(support.presented());

    view.app().shell()->hideApp();
    notifier.click({"support-12", {}});
    EXPECT_TRUE(test::processUntil([&] { return window->isVisible(); }));
    EXPECT_TRUE(support.presented());
}

TEST(AppShell, TheNotificationQuestionIsAskedOnceOverTheWindow) {
    test::ViewFixture view;
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    NotificationPermission& permission = *view.app().notificationPermission();
    std::optional<NotificationAuthorization> result;
    boost::asio::co_spawn(view.mainActor().get_executor(), permission.request(),
                          [&](std::exception_ptr, NotificationAuthorization status) { result = status; });
    QQuickItem* alert = nullptr;
    ASSERT_TRUE(test::processUntil([&] {
        alert = test::findItem(window->contentItem(), QStringLiteral("alert"));
        return alert && alert->isVisible() && alert->height() > 0;
    }));
    EXPECT_EQ(test::visibleTexts(alert),
              (QStringList{"Разрешить уведомления?",
                           "Квиллмир сообщит об ответах поддержки и напомнит, когда бесплатный доступ подходит к концу.",
                           "Разрешить", "Не разрешать"}));
    // Once the alert has settled where it shows.
    test::processUntil([] { return false; }, 100);
    QQuickItem* allow = test::findItem(alert, QStringLiteral("alertButton0"));
    ASSERT_TRUE(allow);
    QTest::mouseClick(window, Qt::LeftButton, {}, allow->mapToScene({allow->width() / 2, allow->height() / 2}).toPoint());
    ASSERT_TRUE(test::processUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, NotificationAuthorization::authorized);
    EXPECT_TRUE(permission.allowed());
}

TEST(AppShell, WithoutATrayTheWindowStaysTheWayIn) {
    test::ViewFixture view;
    ASSERT_TRUE(view.openMainWindow());
    // The offscreen platform shows no tray (and this is no widget application).
    EXPECT_EQ(view.app().showTray(view.engine()), nullptr);
    EXPECT_EQ(view.app().tray(), nullptr);
}

}  // namespace
}  // namespace qm
