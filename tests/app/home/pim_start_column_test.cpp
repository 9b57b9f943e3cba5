// The home screen's connect controls over the real model, the daemon with
// scripted providers and the fake control plane: the mode rows, the profile
// button, the paw's caption while working, the small paw, the free package's
// button and the lines of the chosen mode.
#include <gtest/gtest.h>

#include <limits>

#include "app/connection/vpn_model_defaults.hpp"
#include "app/home/pim_start_column.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using Mode = VPNModel::ConnectionMode;
using test::FakeReply;
using test::Json;

// The column works on the presenter, and the presenter on the app, so they are taken down in that
// order. The destructor ends the column first, and tests that rebuild the app reset both by hand.
struct StartColumn : test::HomeFixture, ::testing::Test {
    // Replaces an earlier column, so a reference from a previous call is dead afterwards.
    PimStartColumn& makeColumn() {
        column = std::make_unique<PimStartColumn>();
        column->setHome(&makePresenter());
        return *column;
    }
    // One flag for each row, in the order the rows are shown, so a test sees both that the right
    // row is selected and that no other is.
    std::vector<bool> selectedRows() const {
        std::vector<bool> selected;
        for (const QVariant& row : column->modeRows()) selected.push_back(row.toMap().value("selected").toBool());
        return selected;
    }
    // Reads the stored setting itself and not the model's copy, so a mode that was changed but
    // never saved is noticed.
    std::optional<std::string> storedStartMode() {
        return services->defaults().string(VPNModelDefaults::startModeKey).value;
    }
    // A held start: the model is busy until the provider completes it.
    void startHeld() {
        test::ProviderScript held;
        held.start.reset();
        // Has to be in place before the connect, because there is no provider until a connect
        // creates one.
        ferrowin->providers().setScript(held);
        run(vpn().loadSavedState());
        column->connectPaw();
        // Being busy is not enough: the model may be busy before the provider exists. Waiting for
        // started() makes sure that the held start has really been reached.
        ASSERT_TRUE(until([&] { return vpn().busy() && provider() != nullptr && provider()->started(); }));
    }
    ~StartColumn() override { column.reset(); }

    std::unique_ptr<PimStartColumn> column;
};

TEST_F(StartColumn, AModeRowChangesOnlyTheStartModeAndItsStoredValue) {
    PimStartColumn& start = makeColumn();
    run(vpn().loadSavedState());
    EXPECT_EQ(start.pawAccessibleName().toStdString(), "Подключить: Для сервисов");
    EXPECT_EQ(selectedRows(), (std::vector<bool>{true, false, false, false}));
    EXPECT_FALSE(start.showsReserveLine());

    start.chooseMode(static_cast<int>(Mode::reserve));
    EXPECT_EQ(vpn().startMode(), Mode::reserve);
    EXPECT_EQ(storedStartMode(), "reserve");
    EXPECT_EQ(selectedRows(), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(start.pawAccessibleName().toStdString(), "Подключить: При ограничениях");
    EXPECT_TRUE(start.showsReserveLine());
    EXPECT_FALSE(start.showsFullBlock());

    start.chooseMode(static_cast<int>(Mode::full));
    EXPECT_TRUE(start.showsFullBlock());
    EXPECT_EQ(start.serverLine().toStdString(), "Сервер: Авто");
    // Nothing connected.
    settle();
    EXPECT_FALSE(vpn().busy());
    EXPECT_FALSE(vpn().connected());
    // A missing provider after settling is the strongest sign that choosing a mode does not
    // connect: not even an attempt was made.
    EXPECT_EQ(provider(), nullptr);
    // Out of range: nothing changes.
    start.chooseMode(7);
    EXPECT_EQ(vpn().startMode(), Mode::full);
}

TEST_F(StartColumn, TheProfileButtonAsksForSignInOnlyWithoutAccessAndConnection) {
    // The app is rebuilt after the access is removed, so that nothing loaded earlier can stand in
    // for it.
    store.remove(SharedSecureStore::Account::active);
    makeApp();
    PimStartColumn& start = makeColumn();
    run(vpn().loadSavedState());
    start.openProfile();
    EXPECT_TRUE(vpn().needsActivation());
    EXPECT_FALSE(presenter->showProfile());

    // Lowered by hand, so that the second half can show that openProfile() does not raise it again
    // once there is an access.
    vpn().setNeedsActivation(false);
    storeAccess(serviceConfiguration());
    run(vpn().loadSavedState());
    // The second half means something only if the access was really loaded, so this stops the test
    // otherwise.
    ASSERT_TRUE(vpn().accessExpiresAt());
    start.openProfile();
    EXPECT_FALSE(vpn().needsActivation());
    EXPECT_TRUE(presenter->showProfile());
}

TEST_F(StartColumn, WhileWorkingThePawShowsProgressAndCancels) {
    PimStartColumn& start = makeColumn();
    EXPECT_EQ(start.pawTitle().toStdString(), "Нажми на лапку");
    EXPECT_EQ(start.progressLine(), QString());
    startHeld();
    EXPECT_TRUE(start.working());
    EXPECT_EQ(start.pawTitle().toStdString(), "Подключаемся…");
    // The progress when the model has one, else its status.
    const QString expected =
        vpn().connectionProgress() ? *vpn().connectionProgress() : vpn().connectionChangeLabelValue().isEmpty() ? vpn().status() : vpn().connectionChangeLabelValue();
    // There are three sources in order: the connection progress, then the change label if it is
    // not empty, then the status. The expected text is worked out from the model because the step
    // reached by now is not fixed.
    EXPECT_EQ(start.progressLine(), expected);
    // Checked separately, because two empty texts would also have been equal.
    EXPECT_FALSE(start.progressLine().isEmpty());
    // The rows and the paw do nothing meanwhile.
    start.chooseMode(static_cast<int>(Mode::full));
    // The mode was services when the start began and stays so, since a choice made while the model
    // is busy is ignored.
    EXPECT_EQ(vpn().startMode(), Mode::services);
    EXPECT_FALSE(start.showsSmallPaw());

    // The provider never completes its start in this test, so cancelling must bring the model back
    // to idle without waiting for it.
    start.cancelConnecting();
    ASSERT_TRUE(until([&] { return !vpn().busy() && !vpn().connected(); }));
    EXPECT_FALSE(start.working());
    EXPECT_EQ(start.pawTitle().toStdString(), "Нажми на лапку");
}

TEST_F(StartColumn, TheSmallPawShowsWhileConnectedAndIdle) {
    PimStartColumn& start = makeColumn();
    EXPECT_FALSE(start.showsSmallPaw());
    EXPECT_EQ(start.modeCaption(), QString());
    connectAndWait();
    EXPECT_TRUE(start.showsSmallPaw());
    EXPECT_EQ(start.modeCaption().toStdString(), "Для сервисов");

    // Holding and tapping are different actions: holding opens the choices and leaves the
    // connection up, tapping ends it.
    start.smallPawHeld();
    EXPECT_TRUE(presenter->showVPNChoices());
    EXPECT_TRUE(vpn().connected());

    start.smallPawTapped();
    // Both conditions are needed, because the connection can be down while the model is still busy
    // with the disconnect.
    ASSERT_TRUE(until([&] { return !vpn().connected() && !vpn().busy(); }));
    EXPECT_FALSE(start.showsSmallPaw());
    EXPECT_EQ(start.modeCaption(), QString());
}

TEST_F(StartColumn, TheFreePackageConnectsForServicesWhenReserveIsChosen) {
    PimStartColumn& start = makeColumn();
    run(vpn().loadSavedState());
    // The card is built from the daily status, so this has to be fetched before the card can be
    // shown.
    run(vpn().refreshDailyFreeStatus());
    ASSERT_TRUE(vpn().dailyFreeStatus());
    ASSERT_TRUE(start.freeCardShown());
    EXPECT_EQ(start.freeCardButton().toStdString(), "Подключиться бесплатно");
    start.chooseMode(static_cast<int>(Mode::reserve));

    // Unlike a choice of mode, this both changes the mode and connects. The move from reserve to
    // services is saved too, so it outlasts this connection.
    start.useFreePackage();
    EXPECT_EQ(vpn().startMode(), Mode::services);
    EXPECT_EQ(storedStartMode(), "services");
    ASSERT_TRUE(until([&] { return vpn().connected() && !vpn().busy(); })) << vpn().errorValue().toStdString();
}

TEST_F(StartColumn, TheFreePackageAsksForSignInOrTheTariffs) {
    Json spent = dailyFree(true);
    spent["secondsRemaining"] = 0;
    plane.route("/v1/access/daily-free", FakeReply::json(spent.dump()));
    plane.route("/v1/daily-free", FakeReply::json(spent.dump()));
    PimStartColumn& start = makeColumn();
    run(vpn().loadSavedState());
    run(vpn().refreshDailyFreeStatus());
    ASSERT_EQ(start.freeCardButton().toStdString(), "Выбрать тариф");
    // With 0 seconds left the button leads to the tariffs, and the model stays idle because no
    // connect is tried.
    start.useFreePackage();
    EXPECT_TRUE(presenter->showBilling());
    EXPECT_FALSE(vpn().busy());

    store.remove(SharedSecureStore::Account::active);
    column.reset();
    presenter.reset();
    // Lets work that the old screen left behind finish before makeApp() replaces the app under it.
    settle();
    makeApp();
    PimStartColumn& newcomer = makeColumn();
    run(vpn().loadSavedState());
    run(vpn().refreshDailyFreeStatus());
    ASSERT_EQ(newcomer.freeCardTitle().toStdString(), "Бесплатный VPN каждый день");
    newcomer.useFreePackage();
    EXPECT_TRUE(vpn().needsActivation());
}

TEST_F(StartColumn, TheModeLinesFollowTheSavedAccess) {
    const std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
    const std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* what;
        // Edits the service's configuration before it is stored as the access; an empty function
        // leaves it as it is.
        std::function<void(Json&)> change;
        bool dailyEligible;
        const char* reserve;
        const char* package;
    };
    const auto reserve = [](std::int64_t limit, std::int64_t used, std::int64_t reserved) {
        return Json{{"enabled", true}, {"limitBytes", limit}, {"usedBytes", used}, {"reservedBytes", reserved}};
    };
    // The reserve left is the limit less what is used and reserved: 25 GB less 1 GB shows 24 GB,
    // and 10 less 20 shows 0 and not a negative size. The package line depends on the access:
    // eligible for the daily package, paid full tunnel, or neither, which gives the 30 minutes. No
    // case sets both, so their precedence is not fixed here.
    const Case cases[] = {
        {"no reserve record", {}, false, "Отдельный пакет: 0 МБ. 25 ГБ включены в тариф ежемесячно.",
         "На 30 минут, затем автоматически вернём подключение для сервисов."},
        {"24 GB left", [&](Json& c) { c["reserve"] = reserve(25'000'000'000, 1'000'000'000, 0); }, false,
         "Отдельный пакет: 24 ГБ. 25 ГБ включены в тариф ежемесячно.",
         "На 30 минут, затем автоматически вернём подключение для сервисов."},
        {"used beyond the limit, paid full tunnel",
         [&](Json& c) {
             c["reserve"] = reserve(10, 20, 0);
             c["fullTunnelPaid"] = true;
         },
         false, "Отдельный пакет: 0 МБ. 25 ГБ включены в тариф ежемесячно.",
         "Без таймера. Расходуется пакет твоего тарифа."},
        {"counters at the limits", [&](Json& c) { c["reserve"] = reserve(maxInt, minInt, minInt); }, true,
         "Отдельный пакет: 9\u00a0223\u00a0372\u00a0036,9 ГБ. 25 ГБ включены в тариф ежемесячно.",
         "Расходуется бесплатный пакет. По его окончании VPN отключится."},
        {"more used and reserved than 64 bits", [&](Json& c) { c["reserve"] = reserve(minInt, maxInt, maxInt); },
         false, "Отдельный пакет: 0 МБ. 25 ГБ включены в тариф ежемесячно.",
         "На 30 минут, затем автоматически вернём подключение для сервисов."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json daily = dailyFree(true);
        daily["eligible"] = c.dailyEligible;
        // Both paths: the screen asks by itself too, with or without the access.
        plane.route("/v1/access/daily-free", FakeReply::json(daily.dump()));
        plane.route("/v1/daily-free", FakeReply::json(daily.dump()));
        // Stored before makeApp() below, so that each case's app loads its own access and not the
        // previous one's.
        storeAccess(serviceConfiguration(c.change));
        // The previous case's screen ends before its app does.
        column.reset();
        presenter.reset();
        settle();
        makeApp();
        PimStartColumn& start = makeColumn();
        run(vpn().loadSavedState());
        run(vpn().refreshDailyFreeStatus());
        EXPECT_EQ(start.reserveLine().toStdString(), c.reserve);
        EXPECT_EQ(start.packageLine().toStdString(), c.package);
    }
}

}  // namespace
}  // namespace qm
