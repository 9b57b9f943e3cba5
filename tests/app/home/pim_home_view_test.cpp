// The home screen in the main window, clicked like a user: a newcomer signs
// in with an e-mailed code and connects; each alert's buttons; the sign-in
// sheet's refusal to close while it works. Over the real model, the daemon
// with scripted providers and the fake control plane, in virtual time.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>

#include "app/home/pim_palette.hpp"
#include "app/home/pim_sign_in_form.hpp"
#include "app/shell/desktop_motion.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using test::FakeEmailSignIn;
using test::FakeReply;

// Tests here drive the window through items found by objectName and check the model behind it. A
// lookup gives null while an item does not exist, so tests first wait with until() and then read.
// Tests that need a different starting state change the store and call makeApp() before open(),
// because the views are built from the current app.
class HomeView : public test::HomeFixture, public ::testing::Test {
protected:
    // The wait matters beyond this method: home() dereferences homeScreen unchecked. A failing
    // ASSERT here returns from open() only, and the test body goes on.
    void open() {
        views = std::make_unique<test::ViewFixture>(*app);
        window = views->openMainWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(until([&] { return item("homeScreen") != nullptr; }));
    }
    // The views go first, while the app they were built from is still there in the base fixture.
    ~HomeView() override {
        views.reset();
    }

    QQuickItem* item(const char* name) { return test::namedItem(window, QString::fromLatin1(name)); }
    // The presenter comes from the window's own homeScreen item, so a change made through it is
    // one the shown sheets react to. It needs open() to have succeeded.
    PimHomePresenter& home() {
        return *qobject_cast<PimHomePresenter*>(item("homeScreen")->property("presenter").value<QObject*>());
    }
    // False both for an item that does not exist and for one that is hidden, itself or through a
    // parent. Sheets that are destroyed on closing and columns that are merely hidden can thus be
    // checked alike.
    bool shown(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void click(const char* name) { test::clickNamed(window, QString::fromLatin1(name)); }
    void type(const char* name, const QString& text) { test::typeNamed(window, QString::fromLatin1(name), text); }
    // Lists the named items of the tree, parents before children, with "+" for visible and "-" for
    // hidden, as in "signInSheet+". Unnamed items are left out but their children are still
    // walked. It only feeds a failure message.
    static QStringList names(QQuickItem* root) {
        QStringList all;
        if (!root->objectName().isEmpty()) all.append(root->objectName() + (root->isVisible() ? "+" : "-"));
        for (QQuickItem* child : root->childItems()) all.append(names(child));
        return all;
    }
    // The item must exist, since the pointer is not checked; callers wait for it first.
    QString textOf(const char* name) { return item(name)->property("text").toString(); }
    // Walks alertButton0, alertButton1 and so on until the first missing number, so a text's place
    // in the list is the index that the alert's "answer" takes.
    QStringList alertButtons() {
        QStringList texts;
        for (int i = 0; QQuickItem* button = item(("alertButton" + std::to_string(i)).c_str()); ++i) {
            texts.append(button->property("text").toString());
        }
        return texts;
    }

    std::unique_ptr<test::ViewFixture> views;
    // Borrowed from the views: null until open() and not to be used once they are reset.
    QQuickWindow* window = nullptr;
};

TEST_F(HomeView, ANewcomerSignsInWithTheMailedCodeAndConnects) {
    FakeEmailSignIn mail(plane, time, serviceConfiguration());
    // Removed before makeApp(), so that the new app finds no saved access and the first click on
    // homeConnect leads to the sign-in sheet.
    store.remove(SharedSecureStore::Account::active);
    makeApp();
    open();
    ASSERT_TRUE(until([&] { return shown("homeStartColumn"); }));

    // Connecting without an access asks for a sign-in.
    click("homeConnect");
    ASSERT_TRUE(until([&] { return shown("signInSheet"); }));
    EXPECT_EQ(textOf("signInTitle").toStdString(), "Твои котики\nвсегда рядом.");
    EXPECT_FALSE(item("signInCode")->isVisible());

    type("signInEmail", "newcomer@example.org");
    click("signInRequestCode");
    ASSERT_TRUE(until([&] { return shown("signInCode"); }));
    EXPECT_EQ(textOf("signInTitle").toStdString(), "Проверь почту");
    EXPECT_EQ(textOf("signInAddress"), "newcomer@example.org");
    EXPECT_EQ(textOf("signInResend").toStdString(), "Отправить ещё раз через 60 с");
    EXPECT_FALSE(item("signInResend")->isEnabled());
    EXPECT_FALSE(shown("signInDeliveryNote"));

    // Letters and a seventh digit never reach the field.
    type("signInCode", "1a2b3c4d5e6f7");
    EXPECT_EQ(textOf("signInCode"), "123456");
    // The field now holds six digits, enough to be sent, but not the mailed code, so the service's
    // own refusal text is expected.
    click("signInVerify");
    ASSERT_TRUE(until([&] { return shown("signInError"); }));
    EXPECT_EQ(textOf("signInError").toStdString(), FakeEmailSignIn::wrongCodeText);

    // Moves the virtual clock by the whole 60 s countdown, so the test does not really wait a
    // minute.
    advance(60);
    ASSERT_TRUE(until([&] { return item("signInResend")->isEnabled(); }));
    EXPECT_EQ(textOf("signInResend").toStdString(), "Отправить ещё раз");

    // The wrong code still fills all six places, and the field takes no further digit, so it is
    // emptied before the right code is typed.
    item("signInCode")->setProperty("text", QString());
    type("signInCode", FakeEmailSignIn::code);
    click("signInVerify");
    // The sign-in sheet closes and the profile opens.
    ASSERT_TRUE(until([&] { return !item("signInSheet") && shown("profileSheet"); }))
        << vpn().activationErrorValue().toStdString() << " needs " << vpn().needsActivation() << " profile "
        << home().showProfile() << " names " << names(window->contentItem()).join(",").toStdString();
    EXPECT_FALSE(vpn().profileAfterLogin());
    // Signing in by e-mail must not touch the Apple path at all.
    EXPECT_TRUE(plane.requests("/v1/auth/apple/challenge").empty());

    click("sheetClose");
    ASSERT_TRUE(until([&] { return !item("profileSheet"); }));
    // The same button as at the start, but now there is an access, so it leads to the feed and not
    // to the sign-in sheet.
    click("homeConnect");
    ASSERT_TRUE(until([&] { return shown("homeFeed"); })) << vpn().errorValue().toStdString();
    EXPECT_TRUE(vpn().connected());
}

TEST_F(HomeView, EachAlertOffersItsButtonsAndLowersItsFlag) {
    open();
    struct Case {
        const char* what;
        const char* alert;
        std::function<void()> raise;
        // Reads back the flag that raise set; it has to be down after the answer, whichever button
        // was chosen.
        std::function<bool()> raised;
        const char* title;
        QStringList buttons;
        // Index into buttons: 2 in the first case is "Купить подписку", which must open the
        // tariffs on "access".
        int chosen;
        // What the chosen button leads to; simply true where closing the alert is all that is
        // expected.
        std::function<bool()> outcome;
    };
    // Every page of the tariff sheet is the same web account sheet.
    const auto tariffsOn = [&](const char* page) {
        return shown("billingSheet") && item("billingSheet")->property("page") == page &&
               item("billingSheet")->property("title") == "Тариф и подписки";
    };
    const Case cases[] = {
        {"access required", "accessRequiredAlert", [&] { vpn().setAccessRequired(true); }, [&] { return vpn().accessRequired(); },
         "Нужен доступ к VPN", {"Войти в аккаунт", "Привязать устройство", "Купить подписку", "Позже"}, 2,
         [&] { return tariffsOn("access"); }},
        {"account deleted", "accountDeletedAlert", [&] { vpn().setAccountDeleted(true); }, [&] { return vpn().accountDeleted(); },
         "Аккаунт удалён", {"Готово"}, 0, [] { return true; }},
        {"deletion", "deleteAccountConfirmation", [&] { home().setConfirmAccountDeletion(true); }, [&] { return home().confirmAccountDeletion(); },
         "Удалить аккаунт и отключить доступ на всех устройствах?", {"Удалить аккаунт", "Отмена"}, 1,
         [] { return true; }},
        {"traffic", "trafficAlert", [&] { vpn().setTrafficExhausted(true); }, [&] { return vpn().trafficExhausted(); },
         "Трафик закончился", {"Докупить трафик", "Позже"}, 0,
         [&] { return tariffsOn("extras"); }},
        {"device limit", "deviceLimitAlert", [&] { vpn().setDeviceLimitReached(true); }, [&] { return vpn().deviceLimitReached(); },
         "Все места для VPN заняты", {"Устройства", "Добавить место", "Позже"}, 0,
         [&] { return shown("profileSheet"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.raise();
        ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
        EXPECT_EQ(textOf("alertTitle").toStdString(), c.title);
        EXPECT_EQ(alertButtons(), c.buttons);
        // The alert answers as its shown button was clicked (the kit's tests
        // click them).
        QMetaObject::invokeMethod(item(c.alert), "answer", Q_ARG(QVariant, c.chosen));
        // The title must be gone as well as the flag: all alerts share the name alertTitle, and
        // the next case would otherwise find the old one and read its text.
        EXPECT_TRUE(until([&] { return !c.raised() && !shown("alertTitle"); }));
        EXPECT_TRUE(until(c.outcome));
        // Both sheets are closed whatever the case opened, so that one left over cannot pass for
        // the next case's outcome.
        home().setShowBilling(false);
        home().setShowProfile(false);
        ASSERT_TRUE(until([&] { return !item("billingSheet") && !item("profileSheet"); }));
    }
    // "Отмена" deleted nothing.
    EXPECT_TRUE(plane.requests("/v1/access/delete-account").empty());
}

TEST_F(HomeView, TheSignInSheetRefusesEscapeWhileItWorks) {
    open();
    // Holds back the reply to the code request, so the sheet stays busy until gate->open() and the
    // checks in between cannot miss that state.
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/auth/email/request",
                FakeReply::json(R"({"id":"ch-1","expiresAt":"2030-01-01T00:00:00Z","retryAfter":60})").after(gate));
    vpn().setNeedsActivation(true);
    ASSERT_TRUE(until([&] { return shown("signInSheet"); }));
    type("signInEmail", "cat@example.org");
    click("signInRequestCode");
    ASSERT_TRUE(until([&] { return vpn().activationBusy(); }));
    EXPECT_FALSE(item("signInLater")->isEnabled());
    EXPECT_FALSE(item("signInGuest")->isEnabled());
    QTest::keyClick(window, Qt::Key_Escape);
    // Lets the key press take effect before the sheet is checked; otherwise it would still be
    // shown simply because nothing had been handled yet.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown("signInSheet"));
    EXPECT_TRUE(vpn().needsActivation());

    gate->open();
    ASSERT_TRUE(until([&] { return !vpn().activationBusy() && shown("signInCode"); }));
    // The same key now closes the sheet, which shows that the earlier refusal came from the
    // running request.
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(until([&] { return !item("signInSheet"); }));
    EXPECT_FALSE(vpn().needsActivation());
    // Nothing signed in: the profile stays closed.
    EXPECT_FALSE(shown("profileSheet"));
}

TEST_F(HomeView, TheSmallPawDisconnectsOnATapAndOpensTheModesOnAHold) {
    open();
    EXPECT_FALSE(shown("homeConnectionChoices"));
    connectAndWait();
    ASSERT_TRUE(until([&] { return shown("homeConnectionChoices"); }));
    QQuickItem* paw = item("homeConnectionChoices");
    // Mouse events go to the window, so the item's centre is turned into scene coordinates.
    const QPoint centre = paw->mapToScene({paw->width() / 2, paw->height() / 2}).toPoint();
    // Holds the button in real time, not on the virtual clock, and keeps handling events so that
    // the hold can be noticed meanwhile. Only the release point is shifted: {4, 3} ends 5 pixels
    // from the press.
    const auto hold = [&](int milliseconds, QPoint moved) {
        QTest::mousePress(window, Qt::LeftButton, {}, centre);
        QElapsedTimer held;
        held.start();
        while (held.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::mouseRelease(window, Qt::LeftButton, {}, centre + moved);
        QCoreApplication::processEvents();
    };

    // Held past 0.55 s, moving a little: the mode choice, the tunnel stays.
    hold(700, {4, 3});
    ASSERT_TRUE(until([&] { return shown("connectionPanelSheet"); }));
    EXPECT_TRUE(home().showVPNChoices());
    // Gives a disconnect wrongly started by the release time to show before the tunnel is checked.
    settle();
    EXPECT_TRUE(vpn().connected());
    home().setShowVPNChoices(false);
    ASSERT_TRUE(until([&] { return !item("connectionPanelSheet"); }));

    // Released before 0.55 s: a tap, which disconnects.
    hold(250, {});
    ASSERT_TRUE(until([&] { return !vpn().connected() && !vpn().busy(); }));
    EXPECT_FALSE(home().showVPNChoices());
    ASSERT_TRUE(until([&] { return shown("homeStartColumn") && !shown("homeConnectionChoices"); }));
}

TEST_F(HomeView, TheBigPawTurnsOrangeWhileItWorksAndTheModeRowsWait) {
    open();
    ASSERT_TRUE(until([&] { return shown("homeConnect"); }));
    QQuickItem* paw = item("homeConnect");
    // What a screen reader says: the start mode at the end.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(paw);
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->text(QAccessible::Name).toStdString(), "Подключить: Для сервисов");
    // Grabs the window and reads one pixel, 14 from the paw's left edge at half its height.
    // Scrolling to the top comes first, because the point is computed from where the paw then
    // lies.
    const auto pawColour = [&] {
        // The column scrolled to its top, where the art is.
        item("homeMain")->setProperty("contentY", 0);
        QCoreApplication::processEvents();
        const QPoint inside = paw->mapToScene({14, paw->height() / 2}).toPoint();
        return views->grab().pixelColor(inside).rgb();
    };
    EXPECT_EQ(pawColour(), PimPalette::pine().rgb());

    test::ProviderScript held;
    // With no start result the provider leaves the start pending, so the paw stays in its working
    // state until the cancel. The script has to be in place before the click that connects.
    held.start.reset();
    ferrowin->providers().setScript(held);
    run(vpn().loadSavedState());
    click("homeConnect");
    ASSERT_TRUE(until([&] { return vpn().busy() && provider() != nullptr && provider()->started(); }));
    EXPECT_EQ(pawColour(), PimPalette::systemOrange().rgb());
    EXPECT_EQ(textOf("homePawTitle").toStdString(), "Подключаемся…");
    EXPECT_FALSE(paw->isEnabled());
    EXPECT_FALSE(item("homeMode1")->isEnabled());
    EXPECT_TRUE(shown("homeCancelConnecting"));
    click("homeCancelConnecting");
    ASSERT_TRUE(until([&] { return !vpn().busy() && !vpn().connected(); }));
    ASSERT_TRUE(until([&] { return paw->isEnabled(); }));
    EXPECT_EQ(pawColour(), PimPalette::pine().rgb());

    // A row stores the start mode; the full mode's server line opens the servers.
    click("homeMode1");
    EXPECT_EQ(vpn().startMode(), VPNModel::ConnectionMode::full);
    ASSERT_TRUE(until([&] { return shown("homeServerLine"); }));
    EXPECT_EQ(textOf("homeServerLine").toStdString(), "Сервер: Авто");
    click("homeServerLine");
    ASSERT_TRUE(until([&] { return shown("serversSheet"); }));
}

TEST_F(HomeView, ThePressScaleAnimatesUnlessTheDesktopAsksForLessMotion) {
    open();
    ASSERT_TRUE(until([&] { return shown("homeConnect"); }));
    QQuickItem* paw = item("homeConnect");
    QQuickItem* label = paw->property("contentItem").value<QQuickItem*>();
    // Taken from the window's own engine, as each QML engine has its own singleton instance.
    auto* motion = views->engine().singletonInstance<PimMotion*>(qmlTypeId("Quillmere", 1, 0, "PimMotion"));
    ASSERT_TRUE(label && motion);
    // The paw is pressed without connecting: the release lands outside it.
    const QPoint centre = paw->mapToScene({paw->width() / 2, paw->height() / 2}).toPoint();
    // Reads the scale after a single round of events, so an animation has barely begun while an
    // immediate change is already complete.
    const auto pressedScale = [&] {
        QTest::mousePress(window, Qt::LeftButton, {}, centre);
        QCoreApplication::processEvents();
        const qreal scale = label->scale();
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(2, 2));
        QCoreApplication::processEvents();
        return scale;
    };

    motion->setReduceMotion(false);
    EXPECT_GT(pressedScale(), 0.94);  // on its way down, over 0.16 s
    // The second press must start from rest, or its scale would mix with the return of the first.
    ASSERT_TRUE(until([&] { return label->scale() == 1.0; }));
    motion->setReduceMotion(true);
    EXPECT_DOUBLE_EQ(pressedScale(), 0.94);  // at once
    ASSERT_TRUE(until([&] { return label->scale() == 1.0; }));
    EXPECT_FALSE(vpn().busy());
}

TEST_F(HomeView, TheConnectionCheckAsksFirst) {
    open();
    click("homeConnectionCheck");
    ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
    EXPECT_TRUE(vpn().showConnectionDiagnosticConsent());
    EXPECT_EQ(textOf("alertTitle").toStdString(), "Проверить подключение?");
    EXPECT_EQ(alertButtons(), (QStringList{"Отмена", "Проверить и отправить"}));
    // Answer 0 is "Отмена": the question closes and no check may start.
    QMetaObject::invokeMethod(item("connectionCheckAlert"), "answer", Q_ARG(QVariant, 0));
    EXPECT_TRUE(until([&] { return !vpn().showConnectionDiagnosticConsent() && !shown("alertTitle"); }));
    EXPECT_FALSE(vpn().connectionDiagnosticRunning());
}

}  // namespace
}  // namespace qm
