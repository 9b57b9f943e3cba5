// The notifications status line: its sentence for each permission and
// registration state, and how soon it follows their changes.
#include <gtest/gtest.h>

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/community/views/pim_push_status_line.hpp"
#include "app/home/pim_palette.hpp"
#include "app/shell/push_registration_state.hpp"
#include "app/system/notification_permission.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

using Auth = NotificationAuthorization;

// Each row pairs a state with its one sentence, and together the rows fix the precedence. An
// undetermined or denied permission decides alone, whatever the registration says. Once authorized
// or provisional, a registration message wins even over registered = true, and only without a
// message does the flag choose between the last two sentences.
TEST(PimPushStatusLine, SaysWhatThePermissionAndTheRegistrationAllow) {
    struct Case {
        // nullopt is a case apart from notDetermined: it sends the reader to the settings, even
        // when the device is registered.
        std::optional<Auth> permission;
        bool registered;
        std::optional<QString> message;
        const char* sentence;
    };
    const Case cases[] = {
        {Auth::notDetermined, false, std::nullopt, "Уведомления ещё не разрешены на этом устройстве."},
        {Auth::notDetermined, true, QString("Ошибка"), "Уведомления ещё не разрешены на этом устройстве."},
        {Auth::denied, true, std::nullopt,
         "Уведомления выключены в настройках Квиллмира. Нажми кнопку ниже, чтобы открыть настройки."},
        {Auth::authorized, true, QString("Не удалось зарегистрироваться"), "Не удалось зарегистрироваться"},
        {Auth::provisional, false, QString("Не удалось зарегистрироваться"), "Не удалось зарегистрироваться"},
        {Auth::authorized, true, std::nullopt, "Уведомления включены на этом устройстве."},
        {Auth::authorized, false, std::nullopt, "Разрешение получено. Регистрируем устройство для уведомлений…"},
        {std::nullopt, true, std::nullopt, "Проверь разрешение уведомлений в настройках Квиллмира."},
    };
    for (const Case& c : cases) {
        // Names the failing row by its expected sentence; two pairs of rows share a sentence, so
        // the trace alone does not tell those apart.
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(PimPushStatusLine::sentence(c.permission, c.registered, c.message), QString::fromUtf8(c.sentence));
    }
}

TEST(PimPushStatusLine, FollowsChangesWithinThreeSeconds) {
    test::ViewFixture view;
    test::TempDir home;
    DefaultsStore defaults(home.path() / "defaults.json");
    NotificationPermission permission(defaults);
    PushRegistrationState registration;
    // The clock moves only when the test advances it, so the three-second waits cost no real time.
    auto time = std::make_shared<VirtualTime>(Date::fromUnix(1'780'000'000));
    Runtime runtime{1, time};

    PimPushStatusLine line;
    EXPECT_EQ(line.status(), "Проверяем настройки уведомлений…");
    // Allowed before use(), so the first reading already finds the permission granted and only the
    // registration still pending.
    permission.setAllowed(true);
    line.use(&permission, &registration, runtime.timers(), view.mainActor().get_executor());
    // The first reading comes at once.
    EXPECT_EQ(line.status(), "Разрешение получено. Регистрируем устройство для уведомлений…");

    // The line is not told of this change: it keeps the old sentence at 2.9 s and reads the new
    // state when the further 0.1 s completes the three seconds.
    registration.setRegistered(true);
    ASSERT_TRUE(test::advanceProcessing(*time, 2.9));
    EXPECT_EQ(line.status(), "Разрешение получено. Регистрируем устройство для уведомлений…");
    ASSERT_TRUE(test::advanceProcessing(*time, 0.1));
    // Polls instead of comparing at once, because the woken reading may still have to run on the
    // Qt thread.
    EXPECT_TRUE(test::processUntil([&] { return line.status() == "Уведомления включены на этом устройстве."; }));

    // Turned off where the app keeps it (its defaults file, written by
    // another of its processes): seen at the next reading.
    DefaultsStore(home.path() / "defaults.json").setString(NotificationPermission::key, NotificationPermission::deniedValue);
    ASSERT_TRUE(test::advanceProcessing(*time, 3));
    // The registration is still set here, so this also shows a denial overriding it in the running
    // line.
    EXPECT_TRUE(test::processUntil([&] { return line.status().startsWith("Уведомления выключены"); }));
    // Stopped while the line and all it reads still exist; the locals then go in reverse order,
    // the line before the runtime.
    runtime.stop();
}

TEST(PimPushStatus, TheLineShowsTheAppsPermissionBesideABell) {
    test::ViewFixture view;
    QQuickWindow* window = view.createWindow(R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property AppContext app
    width: 420; height: 80; color: "white"
    PimPushStatus { x: 10; y: 10; width: 400; app: root.app }
}
)");
    ASSERT_TRUE(window);
    QQuickItem* text = test::findItem(window->contentItem(), "pushStatusText");
    ASSERT_TRUE(text);
    // A fresh profile has not been asked yet.
    EXPECT_EQ(text->property("text").toString(), "Уведомления ещё не разрешены на этом устройстве.");
    // rgb() leaves out the alpha, so only the hue of the text is compared, not its opacity.
    EXPECT_EQ(text->property("color").value<QColor>().rgb(), PimPalette::pine().rgb());
}

}  // namespace
}  // namespace qm
