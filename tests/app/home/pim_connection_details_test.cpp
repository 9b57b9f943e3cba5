// The connection sheet's rules: the traffic card and the full-mode line as
// tables (the service's counters at the 64-bit limits among them), the
// choice rows and their actions, and the 30-second redraw in virtual time.
#include <gtest/gtest.h>

#include <limits>

#include <QSignalSpy>

#include "app/billing/pim_billing_store.hpp"
#include "app/home/pim_connection_details.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;

constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();

// The remainder is the limit less used and reserved, and the bar is their share of the limit: 10 -
// 3 - 0.5 = 6.5 GB left and 3.5 / 10 = 0.35. Spending 9 + 2 of 10 stops at nothing left and a full
// bar. Negative counters count as zero. Two counters at maxInt would overflow a plain 64-bit sum,
// yet the card must still read 0 left. A non-zero amount under 1 MB reads as "<1", not as zero.
TEST(TrafficCard, RemainingOfLimitTheBarAndTheUsedLine) {
    const struct {
        std::int64_t used, reserved, limit;
        const char* summary;
        double fraction;
        const char* used_;
    } cases[] = {
        {3'000'000'000, 500'000'000, 10'000'000'000, "6,5 ГБ из 10 ГБ", 0.35, "3 ГБ"},
        {9'000'000'000, 2'000'000'000, 10'000'000'000, "0 МБ из 10 ГБ", 1.0, "9 ГБ"},
        {5, 0, 0, "0 МБ из 0 МБ", 1.0, "<1 МБ"},
        {0, 0, 1, "<1 МБ из <1 МБ", 0.0, "0 МБ"},
        {maxInt, maxInt, maxInt, "0 МБ из 9\u00a0223\u00a0372\u00a0036,9 ГБ", 1.0, "9\u00a0223\u00a0372\u00a0036,9 ГБ"},
        {minInt, minInt, 10'000'000'000, "10 ГБ из 10 ГБ", 0.0, "0 МБ"},
        {0, 0, minInt, "0 МБ из 0 МБ", 0.0, "0 МБ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        const TrafficCard card = TrafficCard::of(c.used, c.reserved, c.limit);
        EXPECT_EQ(card.summary.toStdString(), c.summary);
        EXPECT_NEAR(card.fraction, c.fraction, 1e-9);
        // The used line leaves out the reserved bytes: the first row says 3 GB, not 3.5.
        EXPECT_EQ(card.used.toStdString(),
                  std::string("Использовано ") + c.used_ + " · остаток обновляется каждый расчётный период");
    }
}

// Eligibility for the free package wins over a paid plan, and neither of those lines names a time.
// Otherwise minutes are rounded up: 61 seconds give 2, 60 give 1. A time nearly up or already past
// still says 1, and 1e300 seconds, far beyond a 64-bit integer, stops at 10^12 minutes.
TEST(FullModeLine, FreePaidOrTheMinutesLeftRoundedUp) {
    const Date now = Date::fromUnix(1'780'000'000);
    const std::string timed = "Весь интернет идёт через VPN. Вернём режим для сервисов через ";
    const struct {
        bool eligible, paid;
        Date until;
        std::string line;
    } cases[] = {
        {true, true, now + 600, "Расходуется бесплатный пакет. По его окончании VPN отключится."},
        {false, true, now + 600, "Полный VPN без таймера включён. Расходуется трафик твоего тарифа."},
        {false, false, now + 61, timed + "2 мин."},
        {false, false, now + 60, timed + "1 мин."},
        {false, false, now + 10, timed + "1 мин."},
        {false, false, now - 100, timed + "1 мин."},
        {false, false, now + 1e300, timed + "1000000000000 мин."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fullModeLine(c.eligible, c.paid, c.until, now).toStdString(), c.line);
    }
}

struct ConnectionDetails : test::HomeFixture, ::testing::Test {
    // On a second call the assignment destroys the old sheet first, before makePresenter()
    // replaces the presenter that sheet was given.
    PimConnectionDetails& makeDetails() {
        details = std::make_unique<PimConnectionDetails>();
        details->setHome(&makePresenter());
        return *details;
    }
    // The sheet goes before the presenter and the app, which the base fixture's destructor
    // releases afterwards.
    ~ConnectionDetails() override { details.reset(); }
    std::unique_ptr<PimConnectionDetails> details;
};

TEST_F(ConnectionDetails, RowsChooseOnlyWhatCanBeChosenAndCloseTheSheets) {
    PimConnectionDetails& sheet = makeDetails();
    run(vpn().loadSavedState());
    // The load goes on in the background. The wait below asks for both conditions because "not
    // probing" alone could also hold before the first probe has begun.
    vpn().startLoadConnectionDetails(false);
    // The node's address answers nothing here: its probe ends by its time-out.
    ASSERT_TRUE(advanceUntil([&] { return !vpn().nodeStatuses().empty() && !vpn().probingNodes(); }));
    QVariantList rows = sheet.rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()["title"].toString().toStdString(), "Автовыбор");
    EXPECT_TRUE(rows[0].toMap()["selected"].toBool());
    const QVariantMap node = rows[1].toMap();
    EXPECT_EQ(node["title"].toString(), nodeDisplayName("n1"));
    // Nothing answers at the node's address here.
    EXPECT_EQ(node["subtitle"].toString().toStdString(), "Недоступен");
    EXPECT_FALSE(node["enabled"].toBool());

    // The list is opened so that a choice which takes effect can be told from one that is ignored:
    // the former closes it.
    presenter->setShowServers(true);
    // The chosen row and an unavailable one do nothing.
    sheet.choose(QString());
    sheet.choose("n1");
    EXPECT_TRUE(presenter->showServers());
    EXPECT_EQ(vpn().preferredNodeID(), QString());

    // A preference for a node the list no longer has selects no row.
    run(vpn().selectNode("gone"));
    // This includes the automatic row, which is selected only while the preference is empty.
    for (const QVariant& row : sheet.rows()) EXPECT_FALSE(row.toMap()["selected"].toBool());
    // The same call that was ignored above now takes effect, because the automatic row is no
    // longer the chosen one. The list closes at once, while the preference is cleared later and
    // has to be waited for.
    sheet.choose(QString());
    EXPECT_FALSE(presenter->showServers());
    ASSERT_TRUE(until([&] { return vpn().preferredNodeID().isEmpty(); }));
}

TEST_F(ConnectionDetails, TheConnectedSectionNeedsTheConnectionAndItsAccess) {
    PimConnectionDetails& sheet = makeDetails();
    EXPECT_FALSE(sheet.showsConnected());
    EXPECT_EQ(sheet.modeText().toStdString(), "VPN для сервисов");
    connectAndWait();
    EXPECT_TRUE(sheet.showsConnected());
    EXPECT_FALSE(sheet.fullModeActive());
    EXPECT_EQ(sheet.modeLine().toStdString(),
              "Через VPN работают сервисы из списка Квиллмира. Остальной интернет идёт напрямую.");

    presenter->setShowConnection(true);
    // The sheet closes within the call, but the tunnel goes down afterwards, so the end of the
    // connection is awaited.
    sheet.disconnectTunnel();
    EXPECT_FALSE(presenter->showConnection());
    ASSERT_TRUE(until([&] { return !vpn().connected() && !vpn().busy(); }));
    EXPECT_FALSE(sheet.showsConnected());
}

TEST_F(ConnectionDetails, TheTrafficSectionFollowsTheStoreAndTheLineRedrawsEvery30Seconds) {
    PimConnectionDetails& sheet = makeDetails();
    EXPECT_FALSE(sheet.showsTraffic());
    EXPECT_FALSE(sheet.loadingTraffic());
    // The gate holds back the billing reply so that the loading state can be seen; without it the
    // reply might arrive before the state is checked.
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/billing",
                FakeReply::json(test::Json{{"accountToken", "a"},
                                           {"expiresAt", "2026-06-01T12:00:00Z"},
                                           {"deviceLimit", 3},
                                           {"devices", test::Json::array()},
                                           {"traffic",
                                            {{"usedBytes", 3'000'000'000LL},
                                             {"reservedBytes", 500'000'000LL},
                                             {"limitBytes", 10'000'000'000LL},
                                             {"resetsAt", "x"}}}}
                                    .dump())
                    .after(gate));
    app->billing()->startLoadAccount();
    ASSERT_TRUE(until([&] { return sheet.loadingTraffic(); }));
    gate->open();
    ASSERT_TRUE(until([&] { return sheet.showsTraffic(); }));
    EXPECT_FALSE(sheet.loadingTraffic());
    EXPECT_EQ(sheet.trafficSummary().toStdString(), "6,5 ГБ из 10 ГБ");

    QSignalSpy redrawn(&sheet, &PimConnectionDetails::redrawn);
    // A sheet that is not shown must not redraw, even after a full period. settle() lets queued
    // work run first, since a count of zero read too early would prove nothing.
    advance(30);
    settle();
    EXPECT_EQ(redrawn.count(), 0);
    // The 30-second sleep has to be under way before the clock moves; one that began later would
    // also end later than the steps below assume.
    ASSERT_TRUE(test::startsSleeping(*time, 30, [&] { sheet.setShown(true); }));
    advance(29);
    settle();
    EXPECT_EQ(redrawn.count(), 0);
    // 29 + 1 seconds complete the first period exactly; the next 30 show that the redraw repeats.
    advance(1);
    ASSERT_TRUE(until([&] { return redrawn.count() == 1; }));
    advance(30);
    ASSERT_TRUE(until([&] { return redrawn.count() == 2; }));
    // Hiding the sheet ends the redraws, so a further full period leaves the count at 2.
    sheet.setShown(false);
    advance(30);
    settle();
    EXPECT_EQ(redrawn.count(), 2);
}

}  // namespace
}  // namespace qm
