// Notifications through a fake notification service on a private bus: what
// a Notify call carries, which clicks come back to the app and with what, a
// service that answers badly or leaves; and the stored permission with its
// one question.
#include "app/system/freedesktop_user_notifier.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/qt_executor.hpp"
#include "app/system/notification_permission.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/virtual_time_pump.hpp"
#include "tests/support/fake_notification_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

// Runs a coroutine on the Qt thread to its end and gives its result.
template <class T>
T runOnQt(QtExecutionContext& context, boost::asio::awaitable<T> work) {
    // T must be default constructible: the empty value stands in when no result came, after the
    // expectation below has already failed the test.
    std::optional<T> result;
    boost::asio::co_spawn(context.get_executor(), std::move(work), [&](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        result = std::move(value);
    });
    EXPECT_TRUE(test::processUntil([&] { return result.has_value(); }));
    return result.value_or(T{});
}

// A permission over a settings file in a temporary home, shared by the tests with and without a
// bus. The order of the fields matters: the permission's initializer calls defaults(), which needs
// the home folder.
class PermissionFixture {
protected:
    // Each call makes a new store object over the same file. The tests write and read through such
    // stores and count on the permission seeing the same values.
    DefaultsStore defaults() const { return DefaultsStore(home.path() / "defaults.json"); }

    test::TempDir home;
    QtExecutionContext mainActor;
    std::shared_ptr<NotificationPermission> permission = std::make_shared<NotificationPermission>(defaults());
};

// Joins the notifier to a fake service on a private bus, with delays in virtual time and the D-Bus
// traffic in real time. A test therefore advances the clock to make a notification due, then turns
// the Qt loop for the messages to travel.
class FreedesktopUserNotifierTest : public ::testing::Test, public PermissionFixture {
protected:
    FreedesktopUserNotifierTest() {
        // Leaves the notifier null when the bus or the service is missing; SetUp() then tells the
        // two cases apart, as a skip or a failure.
        if (!bus.available() || !server->available()) return;
        connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), connectionName);
        // Allowed from the start, so only the tests about permission have to change it.
        permission->setAllowed(true);
        notifier = std::make_unique<FreedesktopUserNotifier>(mainActor.get_executor(), *time, permission, connection);
        notifier->setResponseHandler([this](const NotificationResponse& response) { responses.push_back(response); });
    }
    ~FreedesktopUserNotifierTest() override {
        // The response handler writes to responses, which is declared after the notifier and would
        // be destroyed before it. Resetting here ends the handler first, and the connection is
        // dropped only once its user is gone.
        notifier.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }
    void SetUp() override {
        if (!bus.available()) GTEST_SKIP() << "dbus-daemon cannot run here";
        ASSERT_TRUE(notifier) << "the fake notification service did not join the bus";
    }

    // Shows `request` now and waits until the service has it and answered.
    test::NotifyCall show(NotificationRequest request) {
        // Taken before adding, so the wait below looks for exactly one more call, whatever earlier
        // calls the test made.
        const auto before = server->calls().size();
        // Overrides the caller's delay, so that advancing the clock by one second always makes the
        // request due.
        request.delaySeconds = 1;
        notifier->add(std::move(request));
        EXPECT_TRUE(test::advanceProcessing(*time, 1));
        EXPECT_TRUE(test::processUntil([&] { return server->calls().size() == before + 1; }));
        // The service has the call, but its reply is still on the way back. That reply carries the
        // id by which later clicks are matched.
        settle();
        const auto calls = server->calls();
        return calls.empty() ? test::NotifyCall{} : calls.back();
    }
    static void settle() {
        // Waits 100 ms of real time on purpose, since the condition never holds. Bus messages do
        // not follow virtual time, and a check that nothing arrived needs time for it to arrive.
        test::processUntil([] { return false; }, 100);
    }

    const QString connectionName = QStringLiteral("notifier-test");
    // Declared before the server, whose initializer needs the bus address, and so also destroyed
    // after it.
    test::PrivateBus bus;
    std::unique_ptr<test::FakeNotificationServer> server =
        std::make_unique<test::FakeNotificationServer>(bus.address());
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // QDBusConnection has no default constructor; this handle is replaced once the constructor has
    // connected to the private bus.
    QDBusConnection connection{QString()};
    std::unique_ptr<FreedesktopUserNotifier> notifier;
    std::vector<NotificationResponse> responses;
};

TEST_F(FreedesktopUserNotifierTest, ANotificationIsABannerWithSoundAndADefaultAction) {
    const auto call = show({"support-7", "Ответ поддержки", "Вам ответили в чате Квиллмира", 0, {}});
    EXPECT_EQ(call.application, "Квиллмир");
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.summary, "Ответ поддержки");
    EXPECT_EQ(call.body, "Вам ответили в чате Квиллмира");
    // Actions come as pairs of key and label, so this is one action, whose key "default" stands
    // for a click on the notification itself.
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Открыть"}));
    EXPECT_EQ(call.stringHints.at("sound-name"), "message-new-instant");
    EXPECT_EQ(call.stringHints.at("desktop-entry"), "quillmere");
    EXPECT_EQ(call.timeout, -1);
}

TEST_F(FreedesktopUserNotifierTest, OnlyClicksOnItsOwnNotificationsComeBack) {
    // Only this one carries userInfo, which must come back unchanged with the click.
    const auto first = show({"support-7", "t", "b", 0, {{"type", "support_reply"}}});
    const auto second = show({"daily-free", "t", "b", 0, {}});

    server->click(first.id);
    ASSERT_TRUE(test::processUntil([&] { return responses.size() == 1; }));
    EXPECT_EQ(responses[0].identifier, "support-7");
    EXPECT_EQ(responses[0].userInfo, (std::map<std::string, std::string>{{"type", "support_reply"}}));

    // Another program's notification, another action, a signal of the wrong
    // shape, and a click after the notification closed: nothing.
    server->click(second.id + 100);
    // These come before the close, while the id is still current, so the action and the signal's
    // shape are the reasons for refusal, not the id.
    server->click(second.id, "snooze");
    server->clickMalformed(std::to_string(second.id));
    server->close(second.id);
    settle();
    // An ordinary click on an id the notifier did issue; only the close before it makes it count
    // for nothing.
    server->click(second.id);
    settle();
    EXPECT_EQ(responses.size(), 1u);
}

TEST_F(FreedesktopUserNotifierTest, AServiceThatAnswersBadlyOrLeavesIsSurvived) {
    server->answerBadly();
    // show() still finds the recorded call, though the answer to it was bad. A click with the
    // recorded id must not turn into a response.
    const auto unanswered = show({"support-8", "t", "b", 0, {}});
    server->click(unanswered.id);
    settle();
    EXPECT_TRUE(responses.empty());

    server.reset();  // the service leaves the bus
    // Added directly, because show() reads the server's calls and the server no longer exists.
    notifier->add({"support-9", "t", "b", 1, {}});
    ASSERT_TRUE(test::advanceProcessing(*time, 1));
    settle();
    EXPECT_TRUE(responses.empty());
}

TEST_F(FreedesktopUserNotifierTest, APendingNotificationRemovedInTimeIsNeverShown) {
    // The clock shows why the replacement counts: at 90 the first would have been due at 60, while
    // the second is due only at 120. Removed at 90, it must still be absent at 150.
    notifier->add({"daily-free", "t", "b", 60, {}});
    notifier->add({"daily-free", "t", "b", 120, {}});  // replaces the first
    ASSERT_TRUE(test::advanceProcessing(*time, 90));
    settle();
    EXPECT_TRUE(server->calls().empty());
    notifier->removePending("daily-free");
    ASSERT_TRUE(test::advanceProcessing(*time, 60));
    settle();
    EXPECT_TRUE(server->calls().empty());
}

TEST_F(FreedesktopUserNotifierTest, ThePermissionIsTheUsersStoredAnswer) {
    // The fixture has already stored a yes. Removing it through another store must be enough to
    // make the notifier report no decision.
    defaults().remove(NotificationPermission::key);
    EXPECT_EQ(runOnQt(mainActor, notifier->authorizationStatus()), NotificationAuthorization::notDetermined);
    // No question installed: nothing is asked and nothing decided.
    EXPECT_FALSE(runOnQt(mainActor, notifier->requestAuthorization()));
    EXPECT_FALSE(permission->decided());

    notifier->openSettings();
    EXPECT_TRUE(permission->settingsPresented());
    permission->setAllowed(true);
    EXPECT_EQ(runOnQt(mainActor, notifier->authorizationStatus()), NotificationAuthorization::authorized);
    // Still no question is installed, so the yes can only come from the stored answer.
    EXPECT_TRUE(runOnQt(mainActor, notifier->requestAuthorization()));
}

TEST_F(FreedesktopUserNotifierTest, NothingIsShownWithoutPermission) {
    permission->setAllowed(false);
    notifier->add({"support-1", "t", "b", 1, {}});
    // The delay runs out, so the silence comes from the refusal and not from a timer still
    // pending.
    ASSERT_TRUE(test::advanceProcessing(*time, 1));
    settle();
    EXPECT_TRUE(server->calls().empty());
}

// Needs no bus, so these tests also run where dbus-daemon cannot.
class NotificationPermissionTest : public ::testing::Test, public PermissionFixture {};

TEST_F(NotificationPermissionTest, OnlyTheTwoStoredValuesDecide) {
    struct Case {
        const char* name;
        std::function<void(DefaultsStore&)> store;
        NotificationAuthorization status;
    };
    // The match is exact, including case and type. Any other value here counts as undecided, not
    // as a refusal.
    const Case cases[] = {
        {"nothing stored", [](DefaultsStore& d) { d.remove(NotificationPermission::key); },
         NotificationAuthorization::notDetermined},
        {"allowed", [](DefaultsStore& d) { d.setString(NotificationPermission::key, "authorized"); },
         NotificationAuthorization::authorized},
        {"refused", [](DefaultsStore& d) { d.setString(NotificationPermission::key, "denied"); },
         NotificationAuthorization::denied},
        {"another case", [](DefaultsStore& d) { d.setString(NotificationPermission::key, "Authorized"); },
         NotificationAuthorization::notDetermined},
        {"a number", [](DefaultsStore& d) { d.setNumber(NotificationPermission::key, 1); },
         NotificationAuthorization::notDetermined},
    };
    // One permission object serves all cases while the store changes beneath it, so status() has
    // to follow the stored value instead of remembering an earlier one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultsStore d = defaults();
        c.store(d);
        EXPECT_EQ(permission->status(), c.status);
    }
}

TEST_F(NotificationPermissionTest, OneQuestionForEveryCallerAnsweredOnce) {
    // The question waits until the test answers it.
    auto answer = std::make_shared<SharedOutcome<bool>>();
    int asked = 0;
    permission->setQuestion([&]() -> boost::asio::awaitable<std::optional<bool>> {
        // Counts questions that have really begun, since a coroutine's body runs only once it is
        // awaited.
        ++asked;
        co_return co_await answer->asyncWait(boost::asio::use_awaitable);
    });
    std::vector<NotificationAuthorization> results;
    auto request = [&] {
        boost::asio::co_spawn(mainActor.get_executor(), permission->request(),
                              [&](std::exception_ptr, NotificationAuthorization status) { results.push_back(status); });
    };
    // Both requests are queued before the loop turns, so the second meets an undecided permission
    // and has to join the first one's question.
    request();
    request();
    ASSERT_TRUE(test::processUntil([&] { return permission->asking(); }));
    // Gives the second request time to arrive and, if it were not sharing, to ask again or finish
    // early.
    test::processUntil([] { return false; }, 30);
    EXPECT_TRUE(results.empty());

    // One answer with no failure releases both callers; false becomes "denied" for each of them
    // and in the store.
    answer->finish(nullptr, false);
    ASSERT_TRUE(test::processUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(results[0], NotificationAuthorization::denied);
    EXPECT_EQ(results[1], NotificationAuthorization::denied);
    EXPECT_FALSE(permission->asking());
    EXPECT_EQ(defaults().string(NotificationPermission::key).value, "denied");

    // Decided: no further question.
    EXPECT_EQ(runOnQt(mainActor, permission->request()), NotificationAuthorization::denied);
    EXPECT_EQ(asked, 1);
}

TEST_F(NotificationPermissionTest, AQuestionUnansweredOrFailedDecidesNothing) {
    // An empty optional means the question closed without an answer, which differs from false:
    // nothing is stored.
    permission->setQuestion([]() -> boost::asio::awaitable<std::optional<bool>> { co_return std::nullopt; });
    EXPECT_EQ(runOnQt(mainActor, permission->request()), NotificationAuthorization::notDetermined);

    permission->setQuestion([]() -> boost::asio::awaitable<std::optional<bool>> {
        throw std::runtime_error("no window");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the awaited question.
        co_return true;
    });
    bool threw = false;
    // Spawned directly because runOnQt() rethrows a failure, while this test needs to record it.
    boost::asio::co_spawn(mainActor.get_executor(), permission->request(),
                          [&](std::exception_ptr failure, NotificationAuthorization) { threw = failure != nullptr; });
    ASSERT_TRUE(test::processUntil([&] { return threw; }));
    EXPECT_FALSE(permission->decided());
    // A failed question must also clear this state, or later callers would wait on a question that
    // has ended.
    EXPECT_FALSE(permission->asking());
}

}  // namespace
}  // namespace qm
