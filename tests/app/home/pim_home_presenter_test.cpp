// The home screen's rules over the real model and the daemon with scripted
// providers: what it shows, its alerts' buttons, the profile sheet's
// callbacks and the reactions to the model's changes.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/billing/pim_billing_store.hpp"
#include "app/home/pim_sign_in_form.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;

struct HomePresenter : test::HomeFixture, ::testing::Test {};

TEST_F(HomePresenter, ShowsTheFeedOnlyWhileConnectedAndSteady) {
    PimHomePresenter& home = makePresenter();
    EXPECT_FALSE(home.showsFeed());

    test::ProviderScript held;
    held.start.reset();
    ferrowin->providers().setScript(held);
    run(vpn().loadSavedState());
    vpn().connect("user_connect");
    // The held start completes only once the provider was asked for it.
    ASSERT_TRUE(until([&] { return vpn().busy() && provider() != nullptr && provider()->started(); }));
    EXPECT_FALSE(home.showsFeed());
    provider()->completeStart();
    // The switch below is taken only once the start's task has ended too.
    ASSERT_TRUE(until([&] { return vpn().connected() && !vpn().busy() && !vpn().startTask(); }));
    EXPECT_TRUE(home.showsFeed());

    // A mode switch keeps the start column up while it runs, though the
    // tunnel still reads connected at first.
    QSignalSpy shown(&home, &PimHomePresenter::showsFeedChanged);
    vpn().switchMode(VPNModel::ConnectionMode::full, true);
    EXPECT_FALSE(home.showsFeed());
    EXPECT_GE(shown.count(), 1);
}

TEST_F(HomePresenter, AccessRequiredAlert) {
    PimHomePresenter& home = makePresenter();
    // The message invites to the daily free package only while it is enabled.
    EXPECT_EQ(home.accessRequiredMessage(), "");
    run(vpn().loadSavedState());
    run(vpn().refreshDailyFreeStatus());
    EXPECT_EQ(home.accessRequiredMessage().toStdString(),
              "Войди или зарегистрируйся, чтобы пользоваться ежедневным бесплатным пакетом после окончания "
              "доступа. Также можно привязать устройство или выбрать тариф.");
    plane.route("/v1/access/daily-free", FakeReply::json(dailyFree(false).dump()));
    run(vpn().refreshDailyFreeStatus());
    EXPECT_EQ(home.accessRequiredMessage(), "");

    vpn().setAccessRequired(true);
    home.accessRequiredSignIn();
    EXPECT_TRUE(vpn().needsActivation());
    home.accessRequiredClosed();
    EXPECT_FALSE(vpn().accessRequired());

    home.accessRequiredLinkDevice();
    EXPECT_TRUE(home.showAccessLink());
    home.accessLinkClosed();
    EXPECT_FALSE(home.showAccessLink());

    // "Купить подписку" opens the tariffs on their first page; closing them
    // leaves it there and loads the saved state again.
    home.accessRequiredBuy();
    EXPECT_TRUE(home.showBilling());
    EXPECT_EQ(home.billingInitialPage(), "access");
    QSignalSpy loaded(&vpn(), &VPNModel::savedStateLoaded);
    home.billingClosed();
    EXPECT_FALSE(home.showBilling());
    EXPECT_TRUE(until([&] { return loaded.count() == 1; }));
}

TEST_F(HomePresenter, QuotaAlertButtonsSetThePageBeforeTheSheet) {
    PimHomePresenter& home = makePresenter();
    QString pageWhenOpened;
    QObject::connect(&home, &PimHomePresenter::showBillingChanged, [&] {
        if (home.showBilling()) pageWhenOpened = home.billingInitialPage();
    });

    vpn().setTrafficExhausted(true);
    home.trafficBuyMore();
    EXPECT_EQ(pageWhenOpened, "extras");
    home.trafficAlertClosed();
    EXPECT_FALSE(vpn().trafficExhausted());
    home.billingClosed();
    EXPECT_EQ(home.billingInitialPage(), "access");

    // "Позже" only lowers the flag.
    vpn().setTrafficExhausted(true);
    home.setBillingInitialPage("extras");
    home.trafficAlertClosed();
    EXPECT_FALSE(vpn().trafficExhausted());
    EXPECT_FALSE(home.showBilling());
    EXPECT_EQ(home.billingInitialPage(), "extras");

    // "Добавить место" keeps whatever page is current; "Устройства" opens the profile.
    vpn().setDeviceLimitReached(true);
    home.deviceLimitAddSeat();
    EXPECT_EQ(pageWhenOpened, "extras");
    home.deviceLimitAlertClosed();
    EXPECT_FALSE(vpn().deviceLimitReached());
    home.deviceLimitDevices();
    EXPECT_TRUE(home.showProfile());
}

TEST_F(HomePresenter, ProfileCallbacksOpenTheNextSheetOnlyAfterTheProfileCloses) {
    PimHomePresenter& home = makePresenter();
    struct Case {
        const char* what;
        void (PimHomePresenter::*callback)();
        std::function<bool()> opened;
    };
    const Case cases[] = {
        {"billing", &PimHomePresenter::profileBilling, [&] { return home.showBilling(); }},
        {"connection", &PimHomePresenter::profileConnection, [&] { return home.showConnection(); }},
        {"delete", &PimHomePresenter::profileDelete, [&] { return home.confirmAccountDeletion(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        home.setShowProfile(true);
        (home.*c.callback)();
        EXPECT_FALSE(home.showProfile());
        EXPECT_FALSE(c.opened());
        EXPECT_TRUE(until(c.opened));
    }

    // The sign-in entry is a guest's only.
    EXPECT_FALSE(home.offersLogin());
    home.setShowProfile(true);
    home.profileLogin();
    settle();
    EXPECT_TRUE(home.showProfile());
    EXPECT_FALSE(vpn().needsActivation());
}

TEST_F(HomePresenter, TheNotificationsEntryAsksOrOpensTheSwitchAndKeepsTheProfileOpen) {
    makeApp(true);
    PimHomePresenter& home = makePresenter();
    home.setShowProfile(true);
    // Nothing decided yet: the question.
    notifier->authorization = NotificationAuthorization::notDetermined;
    home.profileNotifications();
    ASSERT_TRUE(until([&] { return !notifier->steps.empty(); }));
    EXPECT_EQ(notifier->steps, std::vector<std::string>{"ask"});
    // Refused before: the app's own switch, no second question.
    notifier->steps.clear();
    notifier->authorization = NotificationAuthorization::denied;
    home.profileNotifications();
    ASSERT_TRUE(until([&] { return !notifier->steps.empty(); }));
    EXPECT_EQ(notifier->steps, std::vector<std::string>{"settings"});
    settle();
    EXPECT_TRUE(home.showProfile());
    EXPECT_FALSE(vpn().error());
    // A question that fails leaves its text in the model's error.
    notifier->steps.clear();
    notifier->authorization = NotificationAuthorization::notDetermined;
    notifier->askFailure = "Уведомления недоступны";
    home.profileNotifications();
    ASSERT_TRUE(until([&] { return vpn().error().has_value(); }));
    EXPECT_EQ(*vpn().error(), QString("Уведомления недоступны"));
    EXPECT_TRUE(home.showProfile());
}

TEST_F(HomePresenter, GuestPlansOpenTheTariffsOnEveryOfferButNotOnFirstSight) {
    store.remove(SharedSecureStore::Account::active);
    plane.route("/v1/access/billing/guest", FakeReply::json(serviceConfiguration([](Json& c) {
                                                             c["token"] = "guest-1";
                                                             c["guest"] = true;
                                                         }).dump()));
    makeApp();
    run(vpn().loadSavedState());
    vpn().setShowGuestPlans(true);
    PimHomePresenter& home = makePresenter();
    settle();
    EXPECT_FALSE(home.showBilling());
    vpn().setShowGuestPlans(false);

    vpn().setNeedsActivation(true);
    home.signIn()->continueAsGuest();
    ASSERT_TRUE(until([&] { return !vpn().needsActivation(); })) << vpn().activationErrorValue().toStdString();
    // The flag goes down at once; the sheet opens from the event loop.
    EXPECT_FALSE(vpn().showGuestPlans());
    EXPECT_TRUE(until([&] { return home.showBilling(); }));
    EXPECT_TRUE(home.offersLogin());

    home.billingClosed();
    vpn().setShowGuestPlans(true);
    EXPECT_TRUE(until([&] { return home.showBilling(); }));
}

TEST_F(HomePresenter, SignOutResetsTheCommunityOnlyWhenTheAccessIsGone) {
    plane.route("/v1/customer/device-logout", FakeReply::json(R"({"error":"Сервис занят"})", 409));
    PimHomePresenter& home = makePresenter();
    run(vpn().loadSavedState());
    PimCommunityModel& community = *app->communityModel();

    community.setSearch("Барсик");
    home.setShowProfile(true);
    home.profileSignOut();
    ASSERT_TRUE(until([&] { return !plane.requests("/v1/customer/device-logout").empty() && !vpn().busy(); }));
    settle();
    EXPECT_TRUE(vpn().accessExpiresAt());
    EXPECT_TRUE(home.showProfile());
    EXPECT_EQ(community.search(), "Барсик");

    plane.route("/v1/customer/device-logout", FakeReply::json(R"({"ok":true})"));
    home.profileSignOut();
    ASSERT_TRUE(until([&] { return !home.showProfile(); }));
    EXPECT_FALSE(vpn().accessExpiresAt());
    EXPECT_EQ(community.search(), "");
}

TEST_F(HomePresenter, ADisconnectClosesTheProfileAndTariffsAndResetsTheFilters) {
    PimHomePresenter& home = makePresenter();
    PimCommunityModel& community = *app->communityModel();
    connectAndWait();
    community.setMode("mine");
    community.setMood("Сони");
    community.setSearch("Мурка");
    home.setShowProfile(true);
    home.setShowBilling(true);

    home.profileDisconnect();
    EXPECT_FALSE(home.showProfile());
    ASSERT_TRUE(until([&] { return !vpn().connected(); }));
    EXPECT_FALSE(home.showBilling());
    EXPECT_EQ(community.mode(), "feed");
    EXPECT_EQ(community.mood(), "Все");
    EXPECT_EQ(community.search(), "");
}

}  // namespace
}  // namespace qm
