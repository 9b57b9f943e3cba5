// The presence report of the home screen against the fake service, over the
// real model and the daemon with scripted providers, in virtual time.
#include <gtest/gtest.h>

#include "app/connection/vpn_model_defaults.hpp"
#include "app/home/pim_presence_report.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;

struct PresenceReport : test::HomeFixture, ::testing::Test {
    // Whether the report's loop has ended its `n`th cycle, so that it sleeps
    // (or has gone on) before the test moves the clock.
    bool cycleEnded(int n) {
        return until([&] { return presenter->presenceReport()->finishedCycles() >= n; });
    }
};

TEST(PresenceReportState, FollowsConnectedThenBusy) {
    struct Case {
        bool connected;
        bool busy;
        const char* state;
    };
    // Starting and stopping are both busy; a steady tunnel is connected.
    for (const Case& c : {Case{true, false, "connected"}, Case{true, true, "connected"},
                          Case{false, true, "connecting"}, Case{false, false, "disconnected"}}) {
        EXPECT_EQ(PimPresenceReport::stateWord(c.connected, c.busy), c.state) << c.connected << c.busy;
    }
}

TEST_F(PresenceReport, IdleRefreshesTheDailyFreeStatusThenReportsEveryThirtySeconds) {
    // The reserve entry is chosen: the report names the effective mode.
    defaults().setBool(std::string(VPNModelDefaults::reserveSelectedKey), true);
    makeApp();
    run(vpn().loadSavedState());
    const std::size_t asked = dailyFreeQuestions();

    makePresenter();
    ASSERT_TRUE(until([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports()[0], (Json{{"state", "disconnected"}, {"mode", "reserve"}}));
    EXPECT_EQ(plane.requests(test::presencePath)[0].method, "POST");
    EXPECT_EQ(plane.requests(test::presencePath)[0].header("Authorization"), "Bearer tok-1");
    // The refresh came first, and its status is published.
    EXPECT_EQ(dailyFreeQuestions(), asked + 1);
    EXPECT_TRUE(vpn().dailyFreeStatus());

    ASSERT_TRUE(cycleEnded(1));
    advance(29);
    settle();
    EXPECT_EQ(reports().size(), 1u);
    advance(1);
    ASSERT_TRUE(until([&] { return reports().size() == 2; }));
    EXPECT_EQ(dailyFreeQuestions(), asked + 2);
}

TEST_F(PresenceReport, ConnectedAndStartingReportWithoutRefreshing) {
    makePresenter();
    ASSERT_TRUE(until([&] { return reports().size() == 1; }));

    // A start that the provider holds: busy, not yet connected.
    test::ProviderScript held;
    held.start.reset();
    ferrowin->providers().setScript(held);
    run(vpn().loadSavedState());
    vpn().connect("user_connect");
    // The held start completes only once the provider was asked for it.
    ASSERT_TRUE(until([&] { return vpn().busy() && provider() != nullptr && provider()->started(); }));
    std::size_t asked = dailyFreeQuestions();
    ASSERT_TRUE(cycleEnded(1));
    advance(30);
    ASSERT_TRUE(until([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1]["state"], "connecting");
    EXPECT_EQ(dailyFreeQuestions(), asked);

    provider()->completeStart();
    ASSERT_TRUE(until([&] { return vpn().connected() && !vpn().busy(); }));
    asked = dailyFreeQuestions();
    ASSERT_TRUE(cycleEnded(2));
    advance(30);
    ASSERT_TRUE(until([&] { return reports().size() == 3; }));
    EXPECT_EQ(reports()[2], (Json{{"state", "connected"}, {"mode", std::string(VPNModel::rawValue(vpn().activeMode()))}}));
    EXPECT_EQ(dailyFreeQuestions(), asked);
}

TEST_F(PresenceReport, SendsNothingWithoutTheConsentAndAsksNothingEither) {
    for (const char* value : {"", "vpn-data-v2"}) {
        SCOPED_TRACE(value);
        defaults().setString(vpnDataConsentKey, value);
        const std::size_t asked = dailyFreeQuestions();
        makePresenter();
        ASSERT_TRUE(cycleEnded(1));
        advance(30);
        ASSERT_TRUE(cycleEnded(2));
        advance(30);
        settle();
        EXPECT_TRUE(reports().empty());
        EXPECT_EQ(dailyFreeQuestions(), asked);
        EXPECT_TRUE(presenter->presenceReport()->running());
    }
}

TEST_F(PresenceReport, ACycleWithoutAccessOrWithAFailureCostsOnlyThatCycle) {
    store.remove(SharedSecureStore::Account::active);
    makePresenter();
    // Without an access: the idle refresh on the public path, and no report.
    ASSERT_TRUE(until([&] { return plane.requests("/v1/daily-free").size() == 1; }));
    ASSERT_TRUE(cycleEnded(1));
    EXPECT_TRUE(reports().empty());

    // An access again, but the service fails: nothing shows, and the loop
    // goes on to the next cycle 30 s later.
    storeAccess(serviceConfiguration());
    plane.route(test::presencePath, FakeReply::json(R"({"error":"down"})", 503));
    advance(30);
    ASSERT_TRUE(cycleEnded(2));
    EXPECT_EQ(reports().size(), 1u);
    plane.route(test::presencePath, FakeReply::json("null"));
    advance(30);
    ASSERT_TRUE(until([&] { return reports().size() == 2; }));
    settle();
    EXPECT_FALSE(vpn().error());
    EXPECT_TRUE(presenter->presenceReport()->running());
}

TEST_F(PresenceReport, EndsWithTheScreen) {
    makePresenter();
    ASSERT_TRUE(cycleEnded(1));
    presenter.reset();
    advance(30);
    advance(30);
    settle();
    EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace qm
