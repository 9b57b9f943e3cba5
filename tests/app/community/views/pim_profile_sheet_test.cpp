// The profile sheet over the app's objects, the fake community service and
// the billing routes, in virtual time: the opening loads, the page table,
// the diagnostics consent (a consent store that refuses writes included),
// the device disconnection that signs out only this device (decided by the
// connection model when the stored access cannot be read), the account
// actions by presenter, and the sheet in a window, clicked like a user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The fixtures' Asio headers come before Qt's "emit" macro.
#include "tests/app/home/home_fixture.hpp"

#include <QQmlContext>
#include <QQuickItem>
#include <QTest>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_profile_editor.hpp"
#include "app/community/views/pim_profile_menu.hpp"
#include "app/community/views/pim_profile_sheet.hpp"
#include "devservice/peers/fake_billing_account.hpp"
#include "devservice/peers/fake_community.hpp"
#include "shared/connectionstate/connection_diagnostics_consent.hpp"
#include "tests/support/test_diagnostics.hpp"

namespace qm {
namespace {

using test::FakeReply;

// The view makes its own PimProfileSheet, apart from the fixture's `sheet`. `presenterUnderTest`
// is a context property that must be set before the window is created; null stands for opening
// from the feed. The error line is bound to the connection model's error.
inline const QByteArray sheetWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property AppContext app
    width: 480; height: 780
    PimProfileSheetView {
        objectName: "profileSheet"
        app: root.app
        homePresenter: presenterUnderTest
        actionError: root.app.model.error
    }
}
)";

// What the sheet handed back to its presenter, in order.
struct Calls {
    // Repeated calls are kept, so a test can tell one call from two. A test that runs several
    // cases clears the list between them.
    std::vector<std::string> made;
    int count(const std::string& name) const { return static_cast<int>(std::count(made.begin(), made.end(), name)); }
};

// Drives the sheet in two ways: directly, through makeSheet(), or inside a window, through
// openView() and viewSheet(). Both use the same app objects and the same fake services on `plane`,
// so requests can be counted in either way. `plane`, `app`, `presenter` and the waiting helpers
// come from the home fixture.
class ProfileSheetTest : public test::HomeFixture, public ::testing::Test {
protected:
    // Both fakes register on the home fixture's plane. The two revoke routes accept by default,
    // and a test that needs a refusal or a delay replaces the route afterwards.
    ProfileSheetTest() : community(plane), billingAccount(plane, "tok-1") {
        test::FakeProfile profile;
        profile.username = "murka";
        profile.displayName = "Мурка";
        profile.accountEmail = "murka@example.org";
        community.setProfile(profile);
        plane.route("/v1/access/billing/devices/device-1/revoke", FakeReply::json(R"({"ok":true})"));
        plane.route("/v1/access/billing/devices/device-2/revoke", FakeReply::json(R"({"ok":true})"));
    }
    // The order matters: the window's view goes before the objects it shows, the sheet before the
    // presenter, and the presenter before the app.
    ~ProfileSheetTest() override {
        views.reset();
        sheet.reset();
        // The app's requests end before the fake service's routes go.
        presenter.reset();
        app.reset();
        // The condition cannot come true, so this runs the loop for its whole span and lets
        // leftover work finish while the fakes, which are members, still exist.
        until([] { return false; }, 100);
    }

    // A sheet over the app's objects; with `callbacks`, each records its name.
    PimProfileSheet& makeSheet(bool callbacks) {
        // Replaces an earlier sheet, so a reference returned by a previous call is dead after this
        // one. Code that makes a second sheet must use the new reference or `sheet`.
        sheet = std::make_unique<PimProfileSheet>();
        sheet->setApp(app.get());
        sheet->setModel(app->communityModel());
        sheet->setBilling(app->billing());
        if (callbacks) sheet->setCallbacks(recording());
        return *sheet;
    }
    PimProfileSheet::Callbacks recording() {
        // The inner lambda copies the name and keeps a pointer to the fixture, not to the sheet,
        // so a callback may still run after the sheet is gone.
        const auto record = [this](std::string name) { return [this, name] { calls.made.push_back(name); }; };
        // The initialisation goes by position: the names must stay in the order in which Callbacks
        // declares its members, or a test would count the wrong action.
        return {record("billing"), record("disconnect"), record("connection"), record("notifications"),
                record("login"),   record("delete"),     record("signOut"),    record("diagnostics")};
    }
    // Lists the opening loads in the order they were sent. The profile is matched by prefix, so
    // its sub-paths such as the avatar count too, while billing must match exactly, which keeps
    // the device revocations out.
    std::vector<std::string> targets() const {
        std::vector<std::string> seen;
        for (const auto& request : plane.requests()) {
            if (request.target.rfind("/v1/access/cats/profile", 0) == 0 || request.target == "/v1/access/billing") {
                seen.push_back(request.method + " " + request.target);
            }
        }
        return seen;
    }
    bool idle() { return !app->billing()->busy(); }

    // The sheet's view in a window; `home`: the home screen's presenter.
    void openView(PimHomePresenter* home) {
        views = std::make_unique<test::ViewFixture>(*app);
        // Must come before createWindow(), since the window's QML reads the name as it is built.
        views->engine().rootContext()->setContextProperty(QStringLiteral("presenterUnderTest"), home);
        window = views->createWindow(sheetWindow);
        ASSERT_TRUE(window);
        // Which page comes first depends on `home`: the menu with a presenter, the editor without
        // one. Either shows that the sheet is up.
        ASSERT_TRUE(until([&] { return item("profileMenu") || item("editPage"); }));
    }
    // Gives the sheet that the view made for itself. It dereferences without a check, so it is
    // only for use after openView() has succeeded.
    PimProfileSheet& viewSheet() {
        return *qobject_cast<PimProfileSheet*>(item("profileSheet")->property("sheet").value<QObject*>());
    }
    QQuickItem* item(const char* name) { return test::namedItem(window, QString::fromLatin1(name)); }
    bool shown(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void click(const char* name) { test::clickNamed(window, QString::fromLatin1(name)); }
    QString textOf(const char* name) { return item(name)->property("text").toString(); }
    QString title() { return textOf("sheetTitle"); }
    QStringList alertButtons() {
        QStringList texts;
        // Buttons are numbered from 0 without gaps, so the first missing number ends the list.
        // With no alert on screen the list is empty.
        for (int i = 0; QQuickItem* button = item(("alertButton" + std::to_string(i)).c_str()); ++i) {
            texts.append(button->property("text").toString());
        }
        return texts;
    }
    void answer(const char* alert, const QString& button) {
        // The button is found by its text, so a test does not depend on the order of the buttons.
        // An unknown text gives -1 and fails on the next line.
        const int index = static_cast<int>(alertButtons().indexOf(button));
        ASSERT_GE(index, 0) << button.toStdString();
        // Calls the alert's handler directly instead of clicking, with the index the button would
        // have reported.
        QMetaObject::invokeMethod(item(alert), "answer", Q_ARG(QVariant, index));
        // Waiting for the title to vanish keeps the next alert from being mistaken for this one,
        // as the alerts share the same item names.
        ASSERT_TRUE(until([&] { return !shown("alertTitle"); }));
    }

    test::FakeCommunity community;
    test::FakeBillingAccount billingAccount;
    std::unique_ptr<PimProfileSheet> sheet;
    Calls calls;
    std::unique_ptr<test::ViewFixture> views;
    QQuickWindow* window = nullptr;
};

TEST_F(ProfileSheetTest, OpeningLoadsTheProfileThenTheAccountOnce) {
    auto gate = std::make_shared<test::Gate>();
    // Set before open(), so the very first profile request is the one that waits.
    community.holdNext("profile", gate);
    PimProfileSheet& opened = makeSheet(true);
    opened.open();
    EXPECT_EQ(opened.page().toStdString(), "profile");
    ASSERT_TRUE(until([&] { return !targets().empty(); }));
    // Gives a billing request the time to be sent too early; without this pause the check below
    // could pass merely by being quick.
    settle();
    // The account waits for the profile.
    EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/access/cats/profile"});
    EXPECT_FALSE(opened.editor()->ready());
    gate->open();
    // Opening the gate must release the second request as well: two targets, and an account in the
    // store.
    ASSERT_TRUE(until([&] { return targets().size() == 2 && app->billing()->account(); }));
    EXPECT_EQ(targets()[1], "GET /v1/access/billing");
    EXPECT_TRUE(opened.editor()->ready());
    EXPECT_EQ(opened.editor()->draft().displayName, "Мурка");
    EXPECT_EQ(opened.editor()->errorValue(), "");
    // A second open() on the same sheet sends nothing, so the count stays at 2.
    opened.open();
    settle();
    EXPECT_EQ(targets().size(), 2U);
}

TEST_F(ProfileSheetTest, WithoutTheTariffCallbackItOpensOnTheEditorAtOnce) {
    community.failNext("profile", FakeReply::json(R"({"error":"Профиль недоступен"})", 400));
    PimProfileSheet& opened = makeSheet(false);
    opened.open();
    // Before anything is loaded.
    EXPECT_EQ(opened.page().toStdString(), "edit");
    EXPECT_EQ(opened.pageTitle().toStdString(), "Редактирование профиля");
    // Two targets although the first one failed: the account is requested after the profile load
    // has ended, whether or not it succeeded.
    ASSERT_TRUE(until([&] { return targets().size() == 2 && idle(); }));
    // A failed profile load leaves its text and an editor that is not ready.
    EXPECT_EQ(opened.editor()->errorValue().toStdString(), "Профиль недоступен");
    EXPECT_FALSE(opened.editor()->ready());
}

TEST_F(ProfileSheetTest, PagesHaveTheirTitlesAndUnknownOnesShowTheMenu) {
    PimProfileSheet& opened = makeSheet(true);
    // Each row gives the requested id, the page expected on screen and its title. The last two
    // rows are an unknown id and an empty one, and both fall back to the menu.
    const struct {
        const char* id;
        const char* shown;
        const char* title;
    } pages[] = {
        {"profile", "profile", "Профиль"},
        {"edit", "edit", "Редактирование профиля"},
        {"help", "help", "Помощь и документы"},
        {"account", "account", "Настройки аккаунта"},
        {"devices", "devices", "Устройства"},
        {"notifications", "notifications", "Уведомления"},
        {"bonuses", "bonuses", "Бонусы и друзья"},
        {"plans", "profile", "Профиль"},
        {"", "profile", "Профиль"},
    };
    for (const auto& page : pages) {
        opened.showPage(QString::fromUtf8(page.id));
        // page() keeps the id as it was given and only shownPage() falls back: for "plans" the
        // first is still "plans" and the second is "profile".
        EXPECT_EQ(opened.page().toStdString(), page.id);
        EXPECT_EQ(opened.shownPage().toStdString(), page.shown) << page.id;
        EXPECT_EQ(opened.pageTitle().toStdString(), page.title) << page.id;
    }
}

TEST_F(ProfileSheetTest, TheHomeScreenGivesEveryActionAndSignInOnlyToAGuest) {
    PimHomePresenter& home = makePresenter();
    PimProfileSheet& opened = makeSheet(false);
    // Reads the flags anew at each call, so the same lambda serves before and after the presenter
    // is set. The order is billing, connection, notifications, login, delete, sign out.
    const auto flags = [&] {
        return std::vector<bool>{opened.hasBilling(), opened.hasConnection(), opened.hasNotifications(),
                                 opened.hasLogin(),   opened.hasDelete(),     opened.hasSignOut()};
    };
    EXPECT_EQ(flags(), std::vector<bool>(6, false));
    // The sheet was made without callbacks, so whatever becomes available from here on comes from
    // the presenter.
    opened.setHome(&home);
    run(vpn().loadSavedState());
    EXPECT_FALSE(vpn().guest());
    // Login is the only flag still off, because the saved access does not belong to a guest.
    EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, false, true, true}));

    // Replaces the stored access with a guest's one, after which the state must be loaded again
    // for the connection model to notice.
    storeAccess(serviceConfiguration(), "tok-1", true);
    run(vpn().loadSavedState());
    ASSERT_TRUE(until([&] { return vpn().guest(); }));
    EXPECT_TRUE(opened.hasLogin());
    // The home screen's own actions: the tariffs open once the sheet closes.
    home.setShowProfile(true);
    opened.requestBilling();
    // The order is the point: the profile sheet closes at once, and the tariffs appear only later,
    // so they have to be waited for.
    EXPECT_FALSE(home.showProfile());
    EXPECT_TRUE(until([&] { return home.showBilling(); }));
}

TEST_F(ProfileSheetTest, TheDiagnosticsConsentChangesOnlyWhatTheStoreTook) {
    PimProfileSheet& opened = makeSheet(true);
    const auto& diagnostics = services->diagnostics();
    ASSERT_FALSE(opened.diagnosticConsent());

    // Turned on, it asks; cancelling changes nothing and tells no one.
    opened.switchDiagnostics(true);
    // Turning the switch on raises only the question; the consent itself waits for
    // enableDiagnostics().
    EXPECT_TRUE(opened.confirmDiagnostics());
    EXPECT_FALSE(opened.diagnosticConsent());
    // This is the way the question is dismissed: the flag is cleared without enabling, so nothing
    // is stored and the callback stays silent.
    opened.setConfirmDiagnostics(false);
    EXPECT_FALSE(diagnostics->loadConsent());
    EXPECT_EQ(calls.count("diagnostics"), 0);

    opened.switchDiagnostics(true);
    opened.enableDiagnostics();
    EXPECT_TRUE(opened.diagnosticConsent());
    EXPECT_TRUE(ConnectionDiagnostics::isOn(diagnostics->loadConsent()));
    EXPECT_EQ(calls.count("diagnostics"), 1);

    // A new presentation reads the stored consent.
    EXPECT_TRUE(makeSheet(true).diagnosticConsent());

    // Writes now fail: the keychain folder's name is taken by a file.
    const auto folder = identity.places.keychainDirectory;
    // The folder is moved aside and not deleted, so that the stored consent survives and can be
    // put back later.
    std::filesystem::rename(folder, folder.string() + ".moved");
    std::ofstream(folder) << "taken";
    // Turning off asks no question. The write fails, so the shown value stays on, in step with
    // what is stored, and yet the callback runs: the count goes from 1 to 2.
    sheet->switchDiagnostics(false);
    EXPECT_TRUE(sheet->diagnosticConsent());
    EXPECT_EQ(calls.count("diagnostics"), 2);

    // The file has to go first, since a directory cannot be renamed onto an existing file.
    std::filesystem::remove(folder);
    std::filesystem::rename(folder.string() + ".moved", folder);
    // With the folder back the same call succeeds, which shows that the earlier failure left the
    // sheet able to try again.
    sheet->switchDiagnostics(false);
    EXPECT_FALSE(sheet->diagnosticConsent());
    EXPECT_FALSE(ConnectionDiagnostics::isOn(diagnostics->loadConsent()));
    EXPECT_EQ(calls.count("diagnostics"), 3);
}

TEST_F(ProfileSheetTest, AConsentStoreThatRefusesWritesLeavesTheSwitchOffButStillTells) {
    // A consent store whose folder cannot be made: a file holds its name.
    ProcessIdentity broken = identity;
    broken.places.keychainDirectory = home.path() / "taken";
    std::ofstream(broken.places.keychainDirectory) << "taken";
    PimProfileSheet& opened = makeSheet(true);
    // Copies the sheet's own services and swaps the diagnostics alone, so everything else still
    // works as in the other tests.
    PimProfileSheet::Services refusing = *opened.services();
    refusing.diagnostics = test::diagnosticsFor(services->runtime(), home.path() / "pending.json", broken);
    opened.setServices(refusing);

    opened.switchDiagnostics(true);
    opened.enableDiagnostics();
    // The value follows what was stored and not what was asked for, so it stays off; the callback
    // is still told once.
    EXPECT_FALSE(opened.diagnosticConsent());
    EXPECT_EQ(calls.count("diagnostics"), 1);
}

TEST_F(ProfileSheetTest, DisconnectingSignsOutOnlyThisDeviceOnceTheServiceAccepted) {
    // Gives the connection model its own copy of the access. The cases with an unreadable store
    // depend on it to recognise this device.
    run(vpn().loadSavedState());
    ASSERT_TRUE(vpn().access());
    const QVariantMap thisDevice{{"id", "device-1"}, {"label", "Этот компьютер"}, {"allowed", true}};
    const QVariantMap otherDevice{{"id", "device-2"}, {"label", "Телефон"}, {"allowed", true}};
    // One disconnection: the device, what to change beforehand, and the three results checked,
    // namely whether the service is asked, the text left in the store and whether this device
    // signs out.
    struct Case {
        const char* what;
        QVariantMap device;
        std::function<void()> prepare;
        bool requested;
        const char* error;  // the store's text afterwards
        bool signsOut;
        // The store reads again once the sheet has decided (a keyring
        // unlocked meanwhile), so the service is asked.
        bool readableAgain = false;
    };
    // Replaces the active access with broken JSON, so it is present but cannot be read, unlike the
    // case where it is removed.
    const auto damage = [&] { store.saveData(Bytes{'{', 'x'}, SharedSecureStore::Account::active); };
    // Signing out needs both conditions: the device is this one, and the service accepted.
    // "Another device" fails the first, "refused" the second, and "nothing stored" does not get as
    // far as a request.
    const Case cases[] = {
        {"this device", thisDevice, [] {}, true, "", true},
        {"another device", otherDevice, [] {}, true, "", false},
        {"this device, refused", thisDevice,
         [&] {
             plane.route("/v1/access/billing/devices/device-1/revoke",
                         FakeReply::json(R"({"error":"Нельзя отключить"})", 403));
         },
         true, "Нельзя отключить", false},
        // The stored access cannot be read when the sheet decides: the
        // connection model's own access says which device this is.
        {"this device, store unreadable", thisDevice, damage, true, "", true, true},
        {"another device, store unreadable", otherDevice, damage, true, "", false, true},
        {"nothing stored", thisDevice, [&] { store.remove(SharedSecureStore::Account::active); }, false,
         "Сначала войдите в аккаунт", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round first restores a readable access and an accepting route, because earlier
        // rounds damage or replace them. prepare() has to come after both, or its change would be
        // undone.
        storeAccess(serviceConfiguration());
        plane.route("/v1/access/billing/devices/device-1/revoke", FakeReply::json(R"({"ok":true})"));
        c.prepare();
        calls.made.clear();
        PimProfileSheet& opened = makeSheet(true);
        const std::string path = "/v1/access/billing/devices/" + c.device["id"].toString().toStdString() + "/revoke";
        // Requests pile up on the plane over the rounds, and several rounds use device-1, so the
        // result is measured from this count and not from zero.
        const std::size_t before = plane.requests(path).size();
        opened.askRevoke(c.device);
        ASSERT_TRUE(opened.revokeDevice().has_value());
        opened.revokeSelectedDevice();
        // Must come after the call above, where the sheet decides which device this is, and before
        // the request is waited for, which needs a readable access.
        if (c.readableAgain) storeAccess(serviceConfiguration());
        // The confirmation goes away at once.
        EXPECT_FALSE(opened.revokeDevice());
        if (c.requested) {
            // Without this wait the idle check below could pass before the request has begun.
            ASSERT_TRUE(until([&] { return plane.requests(path).size() == before + 1; }));
        }
        ASSERT_TRUE(until([&] { return idle(); }));
        settle();
        // Checked again after settling, this time exactly: a repeated request fails, and so does
        // any request in the "nothing stored" case.
        EXPECT_EQ(plane.requests(path).size(), before + (c.requested ? 1 : 0));
        if (c.error) {
            EXPECT_EQ(app->billing()->errorText().toStdString(), c.error);
        }
        EXPECT_EQ(calls.count("signOut"), c.signsOut ? 1 : 0);
    }
}

TEST_F(ProfileSheetTest, ADisconnectionOutlivesTheSheet) {
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/billing/devices/device-1/revoke", FakeReply::json(R"({"ok":true})").after(gate));
    PimProfileSheet& opened = makeSheet(true);
    opened.askRevoke(QVariantMap{{"id", "device-1"}});
    opened.revokeSelectedDevice();
    // Shows that the request is on its way, so the sheet is destroyed while the reply is pending
    // and not before the work began.
    ASSERT_TRUE(until([&] { return app->billing()->busy(); }));
    sheet.reset();
    gate->open();
    // The sign-out is still reported, so neither the pending work nor the callback may depend on
    // the sheet staying alive.
    ASSERT_TRUE(until([&] { return calls.count("signOut") == 1; }));
}

TEST_F(ProfileSheetTest, LinksOpenThroughTheAppsOpener) {
    PimProfileSheet& opened = makeSheet(false);
    opened.openUrl(QUrl(QStringLiteral("https://quillmere.app/privacy.html")));
    // An empty address must not reach the opener: after two calls only one opened address is
    // recorded.
    opened.openUrl(QUrl());
    ASSERT_EQ(opener->opened.size(), 1U);
    EXPECT_EQ(opener->opened[0].toString().toStdString(), "https://quillmere.app/privacy.html");
}

// --- The sheet in a window ---

TEST_F(ProfileSheetTest, FromTheFeedItOpensOnTheEditorAndHidesEveryAccountAction) {
    // With no presenter there are no tariffs to offer, so the sheet starts on the editor and the
    // menu is reached with the back button.
    openView(nullptr);
    EXPECT_EQ(title().toStdString(), "Редактирование профиля");
    EXPECT_TRUE(shown("editPage"));
    ASSERT_TRUE(shown("profileBack"));
    click("profileBack");
    ASSERT_TRUE(until([&] { return shown("profileMenu"); }));
    EXPECT_EQ(title().toStdString(), "Профиль");
    EXPECT_FALSE(shown("profileBack"));
    // These three need the home presenter; the rows checked next are there without it.
    for (const char* hidden : {"planCard", "connectionRow", "signOutButton"}) EXPECT_FALSE(shown(hidden)) << hidden;
    for (const char* row : {"profileCard", "bonusesRow", "devicesRow", "extensionRow", "notificationsRow", "helpRow",
                            "diagnosticsBlock", "accountRow", "versionLine"}) {
        EXPECT_TRUE(shown(row)) << row;
    }
    // The menu can appear before the profile has arrived, so the name is waited for and the lines
    // under it are read afterwards.
    ASSERT_TRUE(until([&] { return textOf("profileName") == "Мурка"; }));
    EXPECT_EQ(textOf("profileLines").toStdString(), "@murka\nmurka@example.org");
    click("notificationsRow");
    ASSERT_TRUE(until([&] { return shown("notificationsPage"); }));
    EXPECT_EQ(title().toStdString(), "Уведомления");
    EXPECT_TRUE(shown("pushStatus"));
    // Without the home presenter the status is shown, but the row that asks for permission is not.
    EXPECT_FALSE(shown("allowNotificationsRow"));
}

TEST_F(ProfileSheetTest, FromHomeTheMenuShowsThePlanAndEveryAction) {
    // The usage text follows from the last three numbers: 50,000,000,000 minus 12,000,000,000
    // minus 300,000,000 leaves 37,700,000,000 bytes, shown as 37,7 of 50,0 with a gigabyte of 10^9
    // bytes.
    billingAccount.setAccount(test::FakeBillingAccount::account("2026-12-01T12:00:00Z", 3, 1, 5, 12'000'000'000,
                                                                300'000'000, 50'000'000'000));
    run(vpn().loadSavedState());
    openView(&makePresenter());
    EXPECT_EQ(title().toStdString(), "Профиль");
    // The day in this machine's time zone (the formatting's own tests fix
    // the zone).
    const QString until1December =
        QStringLiteral("До ") + ProfileMenu::accessDateText("2026-12-01T12:00:00Z", QTimeZone::systemTimeZone());
    // Noon UTC is already 2 December in a zone at UTC+12 or beyond, so the expected day is
    // computed with the machine's zone and not written out.
    ASSERT_TRUE(until([&] { return textOf("planTitle") == until1December; }));
    EXPECT_EQ(textOf("planBadge").toStdString(), "Активен");
    EXPECT_EQ(textOf("planUsage").toStdString(), "Осталось 37,7 ГБ из 50,0 ГБ");
    EXPECT_TRUE(shown("planBar"));
    EXPECT_EQ(item("devicesRow")->property("detail").toString().toStdString(), "2 из 5 подключены");
    for (const char* row : {"planCard", "connectionRow", "signOutButton"}) EXPECT_TRUE(shown(row)) << row;

    // A failure text stays under the next page.
    vpn().setError(QStringLiteral("Не удалось подключиться"));
    // The text set on the connection model reaches the sheet through the window's actionError
    // binding, so it takes a moment to appear.
    ASSERT_TRUE(until([&] { return shown("profileActionError"); }));
    click("notificationsRow");
    ASSERT_TRUE(until([&] { return shown("notificationsPage"); }));
    EXPECT_TRUE(shown("profileActionError"));
    // The counterpart of the test from the feed: with the presenter the permission row is there.
    EXPECT_TRUE(shown("allowNotificationsRow"));
    click("profileBack");
    ASSERT_TRUE(until([&] { return shown("profileMenu"); }));
    // The menu made again lays itself out before it is clicked.
    settle();

    // The extension's page in the browser.
    click("extensionRow");
    ASSERT_TRUE(until([&] { return opener->opened.size() == 1; }));
    EXPECT_EQ(opener->opened[0].path().toStdString(), "/chrome.html");
    // Only the start of the query is compared; the value after "app=" is left open.
    EXPECT_TRUE(opener->opened[0].query().startsWith("platform=mac&app="));
}

TEST_F(ProfileSheetTest, TheConfirmationsAskBeforeTheyAct) {
    run(vpn().loadSavedState());
    openView(&makePresenter());
    // Some questions below are raised directly on this sheet, which spares the test from walking
    // to the devices and editor pages.
    PimProfileSheet& opened = viewSheet();

    click("diagnosticsSwitch");
    ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
    EXPECT_EQ(textOf("alertTitle").toStdString(), "Делиться диагностикой?");
    // The switch shows the consent and not the click, so it stays off while the question is open
    // and also after "Отмена".
    EXPECT_FALSE(item("diagnosticsSwitch")->property("checked").toBool());
    answer("diagnosticsConfirmation", QStringLiteral("Отмена"));
    EXPECT_FALSE(item("diagnosticsSwitch")->property("checked").toBool());
    click("diagnosticsSwitch");
    ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
    answer("diagnosticsConfirmation", QStringLiteral("Согласен, включить"));
    EXPECT_TRUE(item("diagnosticsSwitch")->property("checked").toBool());
    // Checks the store itself, so the switch cannot merely look as if it were on.
    EXPECT_TRUE(ConnectionDiagnostics::isOn(services->diagnostics()->loadConsent()));

    click("signOutButton");
    ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
    EXPECT_EQ(textOf("alertTitle").toStdString(), "Выйти из аккаунта?");
    EXPECT_EQ(textOf("alertMessage").toStdString(),
              "VPN отключится, место устройства освободится. Аккаунт, подписка и котики сохранятся.");
    EXPECT_TRUE(alertButtons().contains(QStringLiteral("Выйти")));
    answer("signOutConfirmation", QStringLiteral("Отмена"));
    EXPECT_FALSE(opened.confirmSignOut());
    // Cancelling keeps the access, so the device is still signed in for the steps that follow.
    EXPECT_TRUE(vpn().access());

    opened.askRevoke(QVariantMap{{"id", "device-2"}});
    ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
    EXPECT_EQ(textOf("alertTitle").toStdString(), "Отключить устройство?");
    EXPECT_EQ(textOf("alertMessage").toStdString(), "На этом устройстве потребуется снова войти в аккаунт.");
    answer("revokeConfirmation", QStringLiteral("Отмена"));
    EXPECT_FALSE(opened.revokeDevice());

    opened.askDeleteAvatar();
    ASSERT_TRUE(until([&] { return shown("alertTitle"); }));
    EXPECT_EQ(textOf("alertTitle").toStdString(), "Удалить аватарку?");
    answer("avatarDeleteConfirmation", QStringLiteral("Удалить"));
    EXPECT_FALSE(opened.confirmAvatarDelete());
    // Confirming clears the question at once, while the request follows later and must be sent
    // exactly once.
    ASSERT_TRUE(until([&] { return plane.requests("/v1/access/cats/profile/avatar/delete").size() == 1; }));
    // Checked last, when a request wrongly sent by the cancelled disconnection would have had time
    // to arrive.
    EXPECT_TRUE(plane.requests("/v1/access/billing/devices/device-2/revoke").empty());
}

}  // namespace
}  // namespace qm
