// The connection panel's presenter against the real connection model, the
// daemon with scripted providers and the fake control plane, without a
// window, in virtual time: the status line, the live data and its poll, the
// modes and the main button, the hand-offs and the server page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/connection/vpn_model_defaults.hpp"
#include "tests/app/home/connection_panel_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
using test::readySnapshot;
using Mode = VPNModel::ConnectionMode;

// The end of full-tunnel access that two tests put into the service configuration's
// fullTunnelUntil before they use the full mode. Both store that configuration as the access and
// also serve it from the plane, so the model reads the same end time from either source.
const std::string fullUntil = "2026-07-01T00:00:00Z";

// A panel over the app's objects, counting its hand-offs.
struct Panel {
    // The counters are connected before the app is set and the panel is shown, so a hand-off
    // raised during setup would be counted too. setShown comes last: by then the presenter knows
    // its host's two flags and its app. The lambdas hold `this`, so a Panel has to stay where it
    // was built.
    Panel(AppContext& app, bool opensApp, bool closable, bool shown = true) {
        QObject::connect(&presenter, &PimConnectionPanel::openAppRequested, [this] { ++openApps; });
        QObject::connect(&presenter, &PimConnectionPanel::closeRequested, [this] { ++closes; });
        presenter.setOpensApp(opensApp);
        presenter.setClosable(closable);
        presenter.setApp(&app);
        presenter.setShown(shown);
    }
    PimConnectionPanel* operator->() { return &presenter; }

    PimConnectionPanel presenter;
    int openApps = 0;
    int closes = 0;
};

// The row of `mode` in the panel's mode list.
QVariantMap modeRow(PimConnectionPanel& panel, Mode mode) {
    // Rows carry the mode as an integer under "mode", so the enum is cast for the comparison.
    // Without a match the result is an empty map, whose values read as false or empty text; a
    // check for true therefore also proves that the row exists.
    for (const auto& row : panel.modeRows()) {
        if (row.toMap().value("mode").toInt() == static_cast<int>(mode)) return row.toMap();
    }
    return {};
}

// Finds a server row by its node id. As with modeRow, no match gives an empty map, so an expected
// name or latency text fails when the row is absent.
QVariantMap serverRow(PimConnectionPanel& panel, const QString& id) {
    for (const auto& row : panel.serverRows()) {
        if (row.toMap().value("id").toString() == id) return row.toMap();
    }
    return {};
}

class ConnectionPanelTest : public ::testing::Test, public test::ConnectionPanelFixture {
protected:
    // Reads the start mode from the defaults store and not from the model, so a test can tell a
    // persisted choice from one the model holds in memory. A store without the key gives an empty
    // text.
    std::string storedStartMode() const {
        return defaults().string(VPNModelDefaults::startModeKey).value.value_or("");
    }
};

TEST(ConnectionPanelDurationTest, WholeMinutesFromTheTunnelsConnectTimeAndADashForWhatDoesNotFit) {
    // Whole seconds of this size are exact in a double, and the step between neighbouring values
    // is far below a microsecond. So now - 59.9 keeps its fraction, and the elapsed time still
    // lies between 59 and 60 seconds.
    const double now = 1'780'000'000;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double now;
        double connectedAt;
        const char* expected;
    };
    // Minutes are the elapsed seconds divided by 60 with the rest dropped, and they are not split
    // into hours: 119 s gives 1, 7500 s gives 125. A connect time slightly ahead of now counts as
    // under a minute. The dash is for a difference that does not fit: INT64_MAX becomes 2^63 as a
    // double, so 0 - (-2^63) is one more than the largest 64-bit integer.
    const Case cases[] = {
        {"59 s", now, now - 59, "меньше минуты"},
        {"59.9 s, cut toward zero", now, now - 59.9, "меньше минуты"},
        {"60 s", now, now - 60, "1 мин"},
        {"119 s", now, now - 119, "1 мин"},
        {"two hours and five minutes", now, now - 7500, "125 мин"},
        {"three hours", now, now - 10800, "180 мин"},
        {"in the future", now, now + 30, "меньше минуты"},
        // What the tunnel's JSON can hold but no whole number of seconds does.
        {"INT64_MIN", now, static_cast<double>(std::numeric_limits<std::int64_t>::min()), "—"},
        {"INT64_MAX", 0, -static_cast<double>(std::numeric_limits<std::int64_t>::max()), "—"},
        {"far in the future", now, 1e300, "—"},
        {"NaN", now, nan, "—"},
        {"infinite", now, -infinity, "—"},
        {"now not finite", nan, now, "—"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PimConnectionPanel::connectedDurationText(c.now, c.connectedAt).toStdString(), c.expected);
    }
}

TEST_F(ConnectionPanelTest, TheStatusLineFollowsTheModelAndTheSnapshot) {
    run(vpn().loadSavedState());
    Panel panel(*app, true, false);
    EXPECT_EQ(panel->statusText(), "Не подключено");
    EXPECT_EQ(panel->statusSymbol(), "circle");
    EXPECT_EQ(panel->primaryTitle(), "Подключить");
    EXPECT_FALSE(panel->primaryStops());
    EXPECT_FALSE(panel->isWorking());

    // Connecting: the tunnel's progress line, the rows disabled, the button cancels.
    test::ProviderScript held;
    // With no scripted start result the provider stays in its starting phase until completeStart
    // is called. That keeps the connecting state open long enough to check the texts, the symbol
    // and the button one by one.
    held.start.reset();
    useScript(held);
    tunnel->setProgress("Ищем сервер");
    vpn().connect("user_connect");
    ASSERT_TRUE(advanceUntil([&] { return panel->statusText() == "Ищем сервер"; }));
    EXPECT_TRUE(panel->isWorking());
    EXPECT_FALSE(panel->isLive());
    EXPECT_EQ(panel->statusSymbol(), "arrow.triangle.2.circlepath");
    EXPECT_EQ(panel->primaryTitle(), "Отменить подключение");
    EXPECT_TRUE(panel->primaryStops());
    EXPECT_TRUE(modeRow(panel.presenter, Mode::services).value("selected").toBool());

    // Connected, and the tunnel's snapshot is ready: live.
    tunnel->answerWith(readySnapshot(100, 0, 0, "de-1"));
    provider()->completeStart();
    ASSERT_TRUE(advanceUntil([&] { return panel->isLive(); }));
    EXPECT_EQ(panel->statusText(), "Подключено");
    EXPECT_EQ(panel->statusSymbol(), "circle.fill");
    EXPECT_EQ(panel->nodeName(), "🇩🇪 Германия");
    EXPECT_EQ(panel->durationText(), "2 мин");
    EXPECT_EQ(panel->primaryTitle(), "Отключить");
    EXPECT_TRUE(panel->primaryStops());

    // Connected but the data channel is not ready: no live row, no rates.
    auto notReady = readySnapshot(101, 10, 10);
    notReady.ready = false;
    tunnel->answerWith(notReady);
    // This line with the ellipsis is what the panel shows for a connected tunnel whose snapshot is
    // not ready. The reasserting step at the end expects nearly the same words without the
    // ellipsis, which come from the model; the two texts must not be merged.
    ASSERT_TRUE(advanceUntil([&] { return panel->statusText() == "Восстанавливаем соединение…"; }));
    EXPECT_FALSE(panel->isLive());
    EXPECT_EQ(panel->statusSymbol(), "circle");
    EXPECT_EQ(panel->nodeName(), "");
    EXPECT_EQ(panel->receiveRate(), "—");

    // A snapshot without a connect time shows no duration.
    auto noTime = readySnapshot(102, 10, 10, "zz-1");
    noTime.connectedAt.reset();
    tunnel->answerWith(noTime);
    ASSERT_TRUE(advanceUntil([&] { return panel->isLive(); }));
    // The id "zz-1" has no country name to show, so the name falls back to the globe and the
    // general word for a server. The snapshot is still live, since a missing connect time only
    // empties the duration.
    EXPECT_EQ(panel->nodeName(), "🌍 Сервер");
    EXPECT_EQ(panel->durationText(), "");

    // Reasserting: the model's own status word, since no progress or label is set.
    provider()->setReasserting(true);
    ASSERT_TRUE(until([&] { return vpn().recovering(); }));
    EXPECT_TRUE(panel->isWorking());
    EXPECT_FALSE(panel->isLive());
    EXPECT_EQ(panel->statusText(), "Восстанавливаем соединение");
    EXPECT_EQ(panel->primaryTitle(), "Отменить подключение");
}

TEST_F(ConnectionPanelTest, RatesNeedTwoGoodSnapshotsAndGoOnEveryMiss) {
    connectAndWait();
    // The arguments are the sample time, the bytes received and the bytes sent. One snapshot gives
    // totals but no interval to divide by, so both rates stay a dash although the panel is live.
    tunnel->answerWith(readySnapshot(100, 1000, 100));
    Panel panel(*app, true, false);
    ASSERT_TRUE(until([&] { return panel->isLive(); }));
    EXPECT_EQ(panel->receiveRate(), "—");
    EXPECT_EQ(panel->sendRate(), "—");

    // A second snapshot a second later: 2000 and 500 bytes in that second.
    tunnel->answerWith(readySnapshot(101, 3000, 600));
    advance(1);
    ASSERT_TRUE(until([&] { return panel->receiveRate() != "—"; }));
    // (3000 - 1000) / (101 - 100) = 2000 bytes a second, shown as 2 КБ/с, so a kilobyte here is
    // 1000 bytes. For sending, (600 - 100) / 1 = 500 stays below that and is shown in bytes.
    EXPECT_EQ(panel->receiveRate(), "2 КБ/с");
    EXPECT_EQ(panel->sendRate(), "500 Б/с");

    // Another tunnel run: refused until the next good pair.
    auto other = readySnapshot(102, 3000, 600);
    // The totals equal those of the snapshot before, so a rate worked out across the two runs
    // would read 0 Б/с. The dash shows that the pair was refused because the session changed.
    other.session = "run-2";
    tunnel->answerWith(other);
    advance(1);
    ASSERT_TRUE(until([&] { return panel->snapshot() && panel->snapshot()->session == "run-2"; }));
    EXPECT_EQ(panel->receiveRate(), "—");
    auto next = other;
    // The samples lie half a second apart although the poll waited a whole one: 750000 / (102.5 -
    // 102) = 1500000 bytes a second. Dividing by the poll's interval would give half of that. The
    // sent total is unchanged, which is a true rate of 0 and not a dash.
    next.sampledAt = 102.5;
    next.receivedBytes += 750'000;
    tunnel->answerWith(next);
    advance(1);
    ASSERT_TRUE(until([&] { return panel->receiveRate() == "1,5 МБ/с"; }));
    EXPECT_EQ(panel->sendRate(), "0 Б/с");

    // No answer within 2 s: the pass ends without a snapshot, the live row
    // goes and the rates with it; the loop goes on.
    tunnel->hold();
    const int asked = tunnel->questions();
    advance(1);
    // The question must have gone out before time moves on by 2 s, because the answer's time limit
    // runs from it. Advancing earlier could spend part of that time in the loop's sleep.
    ASSERT_TRUE(until([&] { return tunnel->questions() == asked + 1; }));
    advance(2);
    ASSERT_TRUE(until([&] { return !panel->isLive(); }));
    EXPECT_FALSE(panel->snapshot());
    EXPECT_EQ(panel->receiveRate(), "—");
    // The snapshot from before the miss is not used as the start of a new pair, so the first
    // answer after it shows a dash. The next one, a second later, gives (10 - 0) / (111 - 110) =
    // 10 bytes a second.
    tunnel->answerWith(readySnapshot(110, 0, 0));
    ASSERT_TRUE(advanceUntil([&] { return panel->isLive(); }));
    EXPECT_EQ(panel->receiveRate(), "—");

    // The tunnel goes down: the live data goes at once.
    tunnel->answerWith(readySnapshot(111, 10, 10));
    advance(1);
    ASSERT_TRUE(until([&] { return panel->receiveRate() == "10 Б/с"; }));
    // The checks that follow do not wait or process events, so the panel has to drop the snapshot
    // and the rates within this call, before the tunnel has finished going down.
    vpn().toggleConnection();
    EXPECT_FALSE(panel->snapshot());
    EXPECT_FALSE(panel->rates());
    EXPECT_FALSE(panel->isLive());
    EXPECT_EQ(panel->receiveRate(), "—");
}

TEST_F(ConnectionPanelTest, TheTunnelIsAskedOnceASecondOnlyWhileThePanelIsShown) {
    run(vpn().loadSavedState());
    Panel panel(*app, true, false, false);
    // Disconnected and shown: the model asks the tunnel nothing.
    panel->setShown(true);
    advance(3);
    EXPECT_EQ(tunnel->questions(), 0);

    connectAndWait();
    tunnel->answerWith(readySnapshot(100, 0, 0));
    ASSERT_TRUE(advanceUntil([&] { return panel->isLive(); }));
    // Time may have moved by more than one poll until the panel was live, so the count is taken
    // here as a base and not assumed to be 1.
    const int first = tunnel->questions();
    for (int second = 1; second <= 3; ++second) {
        tunnel->answerWith(readySnapshot(100 + second, 1000 * second, 0));
        advance(1);
        // The pass has this second's answer, so it sleeps again, before time
        // moves on.
        ASSERT_TRUE(until([&] {
            // Both conditions are needed: the count shows that the question was asked, the sample
            // time that its answer arrived. Moving time after the count alone could happen before
            // the pass has begun its next sleep, and that second would be lost.
            return tunnel->questions() == first + second && panel->snapshot() &&
                   panel->snapshot()->sampledAt == 100 + second;
        }));
    }
    advance(0.5);
    // A bounded wait for something that must not happen: half a second after the last pass there
    // must be no fourth question. The false result is the expected one.
    EXPECT_FALSE(until([&] { return tunnel->questions() > first + 3; }, 100));
    ASSERT_TRUE(advanceUntil([&] { return panel->receiveRate() == "1 КБ/с"; }));

    // Hidden: the live data goes at once and nothing more is asked.
    panel->setShown(false);
    EXPECT_FALSE(panel->snapshot());
    EXPECT_EQ(panel->receiveRate(), "—");
    const int hidden = tunnel->questions();
    advance(5);
    EXPECT_FALSE(until([&] { return tunnel->questions() > hidden; }, 100));

    // Shown again: a new loop asks at once and starts without old numbers.
    tunnel->answerWith(readySnapshot(200, 90000, 0));
    panel->setShown(true);
    ASSERT_TRUE(until([&] { return tunnel->questions() == hidden + 1 && panel->isLive(); }));
    EXPECT_EQ(panel->receiveRate(), "—");
    tunnel->answerWith(readySnapshot(201, 100000, 0));
    advance(1);
    ASSERT_TRUE(until([&] { return panel->receiveRate() == "10 КБ/с"; }));
    // Exactly two questions since the panel was shown again: one at once and one after a second. A
    // loop left over from before hiding would add its own and raise the count.
    EXPECT_EQ(tunnel->questions(), hidden + 2);
}

TEST_F(ConnectionPanelTest, ChoosingAModeWhileDisconnectedStoresItAndConnects) {
    // The same configuration is stored as the access, served as the current configuration and
    // returned by the full-tunnel route. The full mode is therefore allowed wherever the model
    // looks while it connects.
    const Json full = serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = fullUntil; });
    storeAccess(full);
    answerConfiguration(full);
    plane.route("/v1/access/full-tunnel", FakeReply::json(full.dump()));
    run(vpn().loadSavedState());
    Panel panel(*app, true, false);
    test::ProviderScript held;
    held.start.reset();
    useScript(held);

    panel->chooseMode(Mode::full);
    EXPECT_EQ(vpn().startMode(), Mode::full);
    EXPECT_EQ(storedStartMode(), "full");
    // No waiting before this check: chooseMode has to create the start task itself, after it has
    // stored the mode.
    ASSERT_TRUE(vpn().startTask());
    ASSERT_TRUE(advanceUntil([&] { return panel->isWorking(); }));
    EXPECT_EQ(panel->displayedMode(), Mode::full);
    for (const auto& row : panel->modeRows()) {
        // Compares both ways, so the row of the full mode must be selected and the others must not
        // be.
        EXPECT_EQ(row.toMap().value("selected").toBool(), row.toMap().value("raw").toString() == "full");
    }

    // A connect the model refuses (one is starting): only the start mode changes.
    const ModelTask starting = vpn().startTask();
    panel->chooseMode(Mode::smart);
    EXPECT_EQ(vpn().startMode(), Mode::smart);
    EXPECT_EQ(storedStartMode(), "smart");
    EXPECT_TRUE(vpn().startTask() == starting);

    // The held start completes only once the provider was asked for it.
    ASSERT_TRUE(advanceUntil([&] { return ferrowin->providers().created() == 1 && provider()->started(); }))
        << vpn().errorValue().toStdString();
    provider()->completeStart();
    ASSERT_TRUE(advanceUntil([&] { return vpn().connected() && !vpn().startTask(); }));
}

TEST_F(ConnectionPanelTest, WhileConnectedAnotherModeSwitchesWithForceAndTheShownOneDoesNothing) {
    connectAndWait();
    ASSERT_EQ(vpn().activeMode(), Mode::services);
    tunnel->answerWith(readySnapshot(100, 0, 0, "de-1", "services"));
    Panel panel(*app, true, false);
    ASSERT_TRUE(until([&] { return panel->isLive(); }));

    panel->chooseMode(Mode::services);
    EXPECT_FALSE(vpn().changingConnection());
    EXPECT_TRUE(vpn().connected());

    QStringList statusLines;
    // Collects the status texts in the order they appear and drops direct repeats, since
    // viewChanged may also fire when another part of the view changed. Short-lived lines are
    // caught here that a check after waiting would miss.
    QObject::connect(&panel.presenter, &PimConnectionPanel::viewChanged, [&] {
        if (statusLines.isEmpty() || statusLines.back() != panel->statusText()) statusLines << panel->statusText();
    });
    panel->chooseMode(Mode::full);
    EXPECT_TRUE(vpn().changingConnection());
    EXPECT_EQ(vpn().startMode(), Mode::full);
    EXPECT_TRUE(panel->isWorking());
    EXPECT_EQ(panel->statusText(), "Переключаемся: Весь интернет");
    EXPECT_EQ(panel->primaryTitle(), "Отменить подключение");
    EXPECT_EQ(panel->displayedMode(), Mode::full);
    // The switch cleared the live data.
    EXPECT_FALSE(panel->snapshot());
    EXPECT_FALSE(panel->isLive());

    // The new tunnel's answer names the full mode. The shown mode follows a ready snapshot, so an
    // answer still saying "services" would turn the selection back once the panel is live.
    tunnel->answerWith(readySnapshot(200, 0, 0, "de-1", "full"));
    ASSERT_TRUE(advanceUntil([&] { return vpn().connected() && !vpn().changingConnection() && panel->isLive(); }));
    EXPECT_TRUE(statusLines.contains("Переключаемся: Весь интернет"));
    EXPECT_EQ(statusLines.back(), "Подключено");
}

TEST_F(ConnectionPanelTest, TheShownModeFollowsTheSnapshotAndItsActiveModeRowSwitchesBack) {
    connectAndWait();
    ASSERT_EQ(vpn().activeMode(), Mode::services);
    Panel panel(*app, true, false);

    // A mode text that is no mode: the model's active mode shows.
    tunnel->answerWith(readySnapshot(100, 0, 0, "de-1", "turbo"));
    ASSERT_TRUE(until([&] { return panel->isLive(); }));
    EXPECT_EQ(panel->displayedMode(), Mode::services);

    // The tunnel reports smart while the model's active mode is still services. The panel believes
    // the snapshot, and the selection and the caption move with it.
    tunnel->answerWith(readySnapshot(101, 0, 0, "de-1", "smart"));
    advance(1);
    ASSERT_TRUE(until([&] { return panel->displayedMode() == Mode::smart; }));
    EXPECT_TRUE(modeRow(panel.presenter, Mode::smart).value("selected").toBool());
    EXPECT_FALSE(modeRow(panel.presenter, Mode::services).value("selected").toBool());
    EXPECT_TRUE(panel->showsSmartCaption());

    // Services is the model's active mode but not the shown one, so this choice must not be
    // ignored. The panel compares with the shown mode, and the model has to switch even though it
    // holds that mode already.
    panel->chooseMode(Mode::services);
    EXPECT_TRUE(vpn().changingConnection());
    EXPECT_EQ(panel->statusText(), "Переключаемся: Для сервисов");
    ASSERT_TRUE(advanceUntil([&] { return vpn().connected() && !vpn().changingConnection(); }));
}

TEST_F(ConnectionPanelTest, TheCaptionAndTheServerChoiceFollowTheShownMode) {
    run(vpn().loadSavedState());
    Panel panel(*app, true, false);
    struct Case {
        Mode mode;
        bool smartCaption;
        bool serverChoice;
    };
    const Case cases[] = {{Mode::services, false, false},
                          {Mode::full, false, true},
                          {Mode::reserve, false, false},
                          {Mode::smart, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // While disconnected there is no snapshot, so the shown mode follows the start mode, and
        // it does so within this call.
        vpn().setStartMode(c.mode);
        EXPECT_EQ(panel->displayedMode(), c.mode);
        EXPECT_EQ(panel->showsSmartCaption(), c.smartCaption);
        EXPECT_EQ(panel->showsServerChoice(), c.serverChoice);
    }
    EXPECT_EQ(panel->serverChoiceTitle(), "Сервер: Автовыбор");
}

TEST_F(ConnectionPanelTest, WithoutTheDataConsentTheModesAndTheMainButtonOnlyHandOff) {
    defaults().remove(vpnDataConsentKey);
    // The app is built again after the consent is removed, so that its model starts without it.
    makeApp();
    run(vpn().loadSavedState());
    struct Case {
        const char* what;
        bool opensApp;
        bool closable;
        int openApps;
        int closes;
    };
    const Case cases[] = {{"tray: opens the app", true, false, 1, 0},
                          {"sheet: closes", false, true, 0, 1},
                          {"a host with both: opens the app", true, true, 1, 0},
                          {"neither", false, false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Panel panel(*app, c.opensApp, c.closable);
        panel->chooseMode(Mode::full);
        EXPECT_EQ(panel.openApps, c.openApps);
        EXPECT_EQ(panel.closes, c.closes);
        panel->primaryAction();
        // Choosing a mode and pressing the main button hand off once each, so the count doubles: 1
        // becomes 2, and 0 stays 0. With both flags set, opening the app wins and no close is
        // asked for.
        EXPECT_EQ(panel.openApps, 2 * c.openApps);
        EXPECT_EQ(panel.closes, 2 * c.closes);
        EXPECT_EQ(vpn().startMode(), Mode::services);
        EXPECT_FALSE(vpn().startTask());
        EXPECT_FALSE(vpn().busy());
    }
    // The cases share one app, so this single count covers all four: no choice and no press got as
    // far as creating a provider.
    EXPECT_EQ(ferrowin->providers().created(), 0u);
}

TEST_F(ConnectionPanelTest, TheMainButtonCancelsDisconnectsOrConnects) {
    run(vpn().loadSavedState());
    Panel panel(*app, true, false);
    test::ProviderScript held;
    held.start.reset();
    useScript(held);

    // Disconnected: it connects.
    panel->primaryAction();
    ASSERT_TRUE(vpn().startTask());
    // Waiting for the provider makes the next press cancel a start that has really reached it, not
    // one still being prepared.
    ASSERT_TRUE(advanceUntil([&] { return ferrowin->providers().created() == 1; }));
    EXPECT_EQ(panel.openApps, 0);

    // Connecting: it cancels.
    panel->primaryAction();
    EXPECT_FALSE(vpn().startTask());
    EXPECT_EQ(vpn().status(), "Отключаем");
    ASSERT_TRUE(advanceUntil([&] { return !vpn().busy() && !vpn().connected(); }));
    // A cancel by the user ends as a plain disconnect and leaves no error behind.
    EXPECT_FALSE(vpn().error());

    // Connected and idle: it disconnects.
    useScript({});
    connectAndWait();
    panel->primaryAction();
    EXPECT_EQ(vpn().status(), "Отключаем");
    EXPECT_FALSE(vpn().connected());
    ASSERT_TRUE(advanceUntil([&] { return !vpn().busy(); }));
    EXPECT_EQ(panel->statusText(), "Не подключено");
    EXPECT_EQ(panel->primaryTitle(), "Подключить");
}

TEST_F(ConnectionPanelTest, ConditionsForTheMainWindowHandOffOnlyFromTheMainPageOnScreen) {
    // No stored access: connecting asks for sign-in (needsActivation).
    store.remove(SharedSecureStore::Account::active);
    struct Case {
        const char* what;
        bool opensApp;
        bool closable;
        bool shown;
        bool serverPage;
        int openApps;
        int closes;
    };
    const Case cases[] = {
        {"tray, main page", true, false, true, false, 1, 0},
        {"sheet, main page", false, true, true, false, 0, 1},
        {"tray, server page", true, false, true, true, 0, 0},
        {"tray, not on screen", true, false, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new app for each case, since needsActivation left over from the case before would
        // satisfy the check without this press having raised it.
        makeApp();
        run(vpn().loadSavedState());
        Panel panel(*app, c.opensApp, c.closable, c.shown);
        if (c.serverPage) panel->openServers();
        panel->primaryAction();
        // The model raises the condition in all four cases. What differs is the panel: it hands
        // off when it is on screen with its main page open, and otherwise leaves the counters at
        // 0.
        ASSERT_TRUE(vpn().needsActivation());
        EXPECT_EQ(panel.openApps, c.openApps);
        EXPECT_EQ(panel.closes, c.closes);
    }
}

TEST_F(ConnectionPanelTest, TheServerPageMeasuresOnEachOpeningAndAChoiceClosesIt) {
    auto& germany = probed("de-1", "203.0.113.11");
    const VPNNode poland = test::makeNode("pl-1", "203.0.113.13");  // its probe finds no node
    const Json catalog = withCatalog({germany.entry, poland});
    storeAccess(catalog);
    answerConfiguration(catalog);
    run(vpn().loadSavedState());
    Panel panel(*app, true, false);
    EXPECT_TRUE(panel->automaticSelected());

    // Opening: one measurement, every row "…" and disabled meanwhile.
    panel->openServers();
    EXPECT_TRUE(panel->servers());
    // The accepted connection shows that the probe is under way and unanswered, so the rows can be
    // checked in their measuring state without a race.
    ASSERT_TRUE(until([&] { return germany.node.connectionsAccepted() == 1; }));
    EXPECT_TRUE(panel->probing());
    ASSERT_EQ(panel->serverRows().size(), 2);
    for (const auto& row : panel->serverRows()) {
        EXPECT_EQ(row.toMap().value("latency").toString(), "…");
        EXPECT_FALSE(row.toMap().value("enabled").toBool());
    }
    EXPECT_EQ(serverRow(panel.presenter, "de-1").value("name").toString(), "🇩🇪 Германия");
    EXPECT_EQ(serverRow(panel.presenter, "pl-1").value("name").toString(), "🇵🇱 Польша");
    auto session = germany.node.nextSession();
    session->request();
    // The latency is virtual time between the probe's request and the answer: 0.042 s passes
    // before the write, hence 42 мс. The request is read first so that the whole delay falls
    // inside the measurement.
    advance(0.042);
    session->write(test::nodeAnswer);
    session->close();
    ASSERT_TRUE(session->waitClientClosed());
    ASSERT_TRUE(until([&] { return !panel->probing(); }));
    EXPECT_EQ(serverRow(panel.presenter, "de-1").value("latency").toString(), "42 мс");
    EXPECT_TRUE(serverRow(panel.presenter, "de-1").value("enabled").toBool());
    EXPECT_EQ(serverRow(panel.presenter, "pl-1").value("latency").toString(), "Недоступен");
    EXPECT_FALSE(serverRow(panel.presenter, "pl-1").value("enabled").toBool());
    // A server that cannot be reached makes its own row unavailable. It is not a load failure, as
    // the list itself arrived.
    EXPECT_FALSE(panel->showsLoadFailure());
    EXPECT_EQ(plane.requests("/v1/access/config").size(), 1u);

    // Back and open again: a new measurement. Off screen the page measures
    // nothing until it comes back on screen.
    panel->closeServers();
    panel->openServers();
    ASSERT_TRUE(until([&] { return plane.requests("/v1/access/config").size() == 2u; }));
    // The test does not answer the German node's probe this time, so time is moved on until the
    // measurement ends.
    ASSERT_TRUE(advanceUntil([&] { return !panel->probing(); }));
    panel->setShown(false);
    panel->closeServers();
    panel->openServers();
    advance(1);
    EXPECT_EQ(plane.requests("/v1/access/config").size(), 2u);
    panel->setShown(true);
    ASSERT_TRUE(until([&] { return plane.requests("/v1/access/config").size() == 3u; }));
    ASSERT_TRUE(advanceUntil([&] { return !panel->probing(); }));

    // A choice closes the page at once; disconnected, it is only stored.
    panel->chooseServer("de-1");
    EXPECT_FALSE(panel->servers());
    // The page closes within the call, but the model takes over the preferred node later, so this
    // has to be waited for before the title and the row are checked.
    ASSERT_TRUE(until([&] { return vpn().preferredNodeID() == "de-1"; }));
    EXPECT_EQ(panel->serverChoiceTitle(), "Сервер: 🇩🇪 Германия");
    EXPECT_TRUE(serverRow(panel.presenter, "de-1").value("selected").toBool());
    EXPECT_FALSE(panel->automaticSelected());
    EXPECT_FALSE(vpn().connected());

    panel->openServers();
    panel->chooseServer("");
    EXPECT_FALSE(panel->servers());
    ASSERT_TRUE(until([&] { return vpn().preferredNodeID().isEmpty(); }));
    EXPECT_EQ(panel->serverChoiceTitle(), "Сервер: Автовыбор");
    EXPECT_TRUE(panel->automaticSelected());
    EXPECT_FALSE(serverRow(panel.presenter, "de-1").value("selected").toBool());
}

TEST_F(ConnectionPanelTest, AServerChosenWhileConnectedInTheFullModeReconnectsThroughIt) {
    const Json full = serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = fullUntil; });
    storeAccess(full);
    answerConfiguration(full);
    plane.route("/v1/access/full-tunnel", FakeReply::json(full.dump()));
    vpn().setStartMode(Mode::full);
    connectAndWait();
    ASSERT_EQ(vpn().activeMode(), Mode::full);
    tunnel->answerWith(readySnapshot(100, 0, 0, "n1", "full"));
    Panel panel(*app, true, false);
    ASSERT_TRUE(until([&] { return panel->isLive(); }));
    EXPECT_TRUE(panel->showsServerChoice());

    QStringList statusLines;
    QObject::connect(&panel.presenter, &PimConnectionPanel::viewChanged, [&] {
        if (statusLines.isEmpty() || statusLines.back() != panel->statusText()) statusLines << panel->statusText();
    });
    // The count before the switch. Reaching exactly one more shows that the chosen server gets a
    // new provider, and with it a real reconnect, not just a stored preference.
    const auto created = ferrowin->providers().created();
    panel->openServers();
    panel->chooseServer("n1");
    EXPECT_FALSE(panel->servers());
    ASSERT_TRUE(advanceUntil([&] { return ferrowin->providers().created() == created + 1 && vpn().connected(); }));
    ASSERT_TRUE(advanceUntil([&] { return !vpn().changingConnection() && panel->isLive(); }));
    // The switch's label, then the reconnect's progress.
    const auto label = statusLines.indexOf("Подключаем выбранный сервер…");
    EXPECT_GE(label, 0) << statusLines.join(" | ").toStdString();
    EXPECT_GT(statusLines.indexOf("Настраиваем VPN на устройстве…"), label);
    EXPECT_EQ(statusLines.back(), "Подключено");
}

TEST_F(ConnectionPanelTest, WithoutServersThePageSaysSoAndAnUnlistedChoiceShowsItsDisplayName) {
    // The access is removed and the preferred node is written before the app is built, so the new
    // model loads a choice for which it has no server list.
    store.remove(SharedSecureStore::Account::active);
    defaults().setString(VPNModelDefaults::preferredNodeKey, "xx-9");
    makeApp();
    run(vpn().loadSavedState());
    Panel panel(*app, true, false);
    EXPECT_EQ(panel->serverChoiceTitle(), "Сервер: 🌍 Сервер");
    // A stored choice that is not in the list still counts as a choice: the title shows the
    // general server name for "xx-9" and the automatic row stays unselected.
    EXPECT_FALSE(panel->automaticSelected());

    panel->openServers();
    ASSERT_TRUE(until([&] { return !vpn().probingNodes() && panel->showsLoadFailure(); }));
    EXPECT_TRUE(panel->serverRows().isEmpty());
    EXPECT_FALSE(panel->probing());
}

}  // namespace
}  // namespace qm
