// The push delegate: enable runs under each permission, the token upload to
// "v1/access/push" on the fake control plane, the registration state and its
// texts, the registrar's failure on this desktop, sign-out, the serialised
// runs with their generations, and the routing of notification clicks.
#include "app/shell/desktop_push_delegate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/core/qt_executor.hpp"
#include "app/shell/push_registration_state.hpp"
#include "app/support/support_navigation.hpp"
#include "app/system/desktop_push_client.hpp"
#include "app/system/desktop_push_registrar.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/scripted_push_client.hpp"
#include "app/system/scripted_push_registrar.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using Authorization = NotificationAuthorization;

// Real tokens and the empty token both go to this path, so counting its requests counts uploads of
// either kind.
const std::string pushPath = "/v1/access/push";
const QString unavailable = QString::fromUtf8(DesktopPushDelegate::unavailableText.data());
const QString fetchFailed = QString::fromUtf8(DesktopPushDelegate::fetchFailedText.data());
const QString uploadFailed = QString::fromUtf8(DesktopPushDelegate::uploadFailedText.data());

// Starts each test with consent given, an access stored, an upload route that succeeds and a
// launched delegate, so a test only changes what it is about. Tests that leave the notifier's
// authorization alone run under a permission that lets push be enabled.
class DesktopPushDelegateTest : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    // `plane` belongs to the base fixture, which is built before the members, so the reference can
    // be bound here.
    DesktopPushDelegateTest() : listener(plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}))) {
        writeControl({pinned(listener)});
        setUpRequests();
        plane.route(pushPath, FakeReply::json(R"({"ok":true})"));
        // Consent and a stored access are both needed before a run does anything;
        // WithoutConsentOrAccessNothingIsTouched takes them away one at a time.
        defaults().setString(vpnDataConsentKey, vpnDataConsentVersion);
        storeAccess();
        makeDelegate(registrar, client);
    }
    // The delegate refers to `state` and its callbacks capture this fixture, so it goes first,
    // while all of that still exists.
    ~DesktopPushDelegateTest() override { delegate.reset(); }

    // The registrar and client are passed in so that a test can use the desktop's own ones. The
    // other services are read from the members at the time of the call, so a replaced notifier
    // takes effect only with a new delegate.
    void makeDelegate(std::shared_ptr<PushRegistrar> withRegistrar, std::shared_ptr<PushClient> withClient) {
        // The old delegate is gone before the new one is built, so two of them do not serve the
        // same notifier and state at once.
        delegate.reset();
        DesktopPushDelegate::Services services{mainActor.get_executor(),
                                               defaults(),
                                               store,
                                               requests,
                                               notifier,
                                               std::move(withRegistrar),
                                               std::move(withClient),
                                               support,
                                               [this] { ++activations; },
                                               [this](const std::string& line) { lines.push_back(line); }};
        delegate = std::make_unique<DesktopPushDelegate>(std::move(services), state);
        delegate->applicationDidFinishLaunching();
    }

    // The default token has to match the "Bearer tok-1" header that uploads() expects.
    void storeAccess(const std::string& token = "tok-1") {
        DeviceAccess access;
        access.token = token;
        access.configuration = json::decode<AccessConfiguration>(configuration(), AccessAPI::serviceCoder());
        store.save(access, SharedSecureStore::Account::active);
    }

    // Runs a coroutine on the Qt thread to its end.
    void run(boost::asio::awaitable<void> work) {
        bool done = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        // The work runs on this same thread, so it advances only while the event loop is being
        // turned here. On a timeout the assertion leaves this helper, not the test.
        ASSERT_TRUE(test::processUntil([&] { return done; }, 20000));
        // An exception from the coroutine is carried out of the event loop and thrown in the test
        // that started it, so a plain run() also checks that nothing escapes.
        if (failure) std::rethrow_exception(failure);
    }
    // Starts a coroutine on the Qt thread; `done` is set when it ends.
    void start(boost::asio::awaitable<void> work, bool& done) {
        // Returns without waiting, which lets a test act while the run is held at the service. An
        // exception also sets `done` and is otherwise dropped, and `done` must outlive the run.
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work), [&done](std::exception_ptr) { done = true; });
    }
    // Lets queued work on the Qt thread run.
    static void settle() {
        // The condition is never true, so this turns the loop for the full limit. It precedes
        // checks that something did not happen, which would otherwise pass before unwanted work
        // had its chance.
        test::processUntil([] { return false; }, 50);
    }

    // The tokens uploaded so far, in arrival order.
    std::vector<std::string> uploads() const {
        // Each call goes through all requests received so far and checks them again: one field in
        // the body and the stored access token in the header. These are EXPECT checks because
        // ASSERT cannot be used in a function that returns a value.
        std::vector<std::string> tokens;
        for (const auto& request : plane.requests(pushPath)) {
            const auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body.size(), 1u);
            EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
            tokens.push_back(body.at("token").get<std::string>());
        }
        return tokens;
    }

    test::FakeControlPlane::Listener& listener;
    // Declared ahead of the registrar, whose initialiser takes this context's executor.
    QtExecutionContext mainActor;
    // Shared with the delegate, so a test can script these helpers and read their recorded steps
    // while the delegate uses them.
    std::shared_ptr<RecordingUserNotifier> notifier = std::make_shared<RecordingUserNotifier>();
    std::shared_ptr<ScriptedPushRegistrar> registrar =
        std::make_shared<ScriptedPushRegistrar>(mainActor.get_executor());
    std::shared_ptr<ScriptedPushClient> client = std::make_shared<ScriptedPushClient>();
    std::shared_ptr<SupportNavigation> support = std::make_shared<SupportNavigation>();
    // Outlives a replaced delegate: makeDelegate does not reset it.
    PushRegistrationState state;
    int activations = 0;
    std::vector<std::string> lines;
    std::unique_ptr<DesktopPushDelegate> delegate;
};

// Permission decides between two paths. With it, auto-init goes on and the run either fetches and
// uploads the registration token or, lacking a device token, asks the registrar for one. Without
// it, auto-init goes off and the empty token is uploaded. In both cases the question is put only
// when the permission is undecided and the caller asks.
TEST_F(DesktopPushDelegateTest, EachPermissionTakesItsPath) {
    struct Case {
        const char* name;
        Authorization authorization;
        bool askPermission;
        bool answer;
        // Whether the client already holds a device token. The allowed row without one ends at
        // "register", with no upload and not registered, because the answer has yet to come.
        bool deviceToken;
        std::vector<std::string> notifierSteps;
        std::vector<std::string> clientSteps;
        std::vector<std::string> registrarSteps;
        std::vector<std::string> uploads;
        bool registered;
    };
    const Case cases[] = {
        {"undecided, not asking: no question, the empty token",
         Authorization::notDetermined,
         false,
         true,
         false,
         {},
         {"configure", "auto-init off"},
         {},
         {""},
         false},
        {"undecided, asking, allowed: registers",
         Authorization::notDetermined,
         true,
         true,
         false,
         {"ask"},
         {"configure", "auto-init on"},
         {"register"},
         {},
         false},
        {"undecided, asking, refused: the empty token",
         Authorization::notDetermined,
         true,
         false,
         false,
         {"ask"},
         {"configure", "auto-init off"},
         {},
         {""},
         false},
        {"denied, asking: no question, the empty token",
         Authorization::denied,
         true,
         true,
         true,
         {},
         {"configure", "auto-init off"},
         {},
         {""},
         false},
        {"authorized with a device token: the real token",
         Authorization::authorized,
         true,
         true,
         true,
         {},
         {"configure", "auto-init on", "fetch"},
         {},
         {"registration-token"},
         true},
        {"provisional with a device token: the real token",
         Authorization::provisional,
         false,
         true,
         true,
         {},
         {"configure", "auto-init on", "fetch"},
         {},
         {"registration-token"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notifier = std::make_shared<RecordingUserNotifier>();
        notifier->authorization = c.authorization;
        notifier->answer = c.answer;
        client = std::make_shared<ScriptedPushClient>();
        if (c.deviceToken) client->setDeviceToken(toBytes("device"));
        // Cleared after the device token is set, so the list holds only what the delegate causes.
        client->steps.clear();
        registrar = std::make_shared<ScriptedPushRegistrar>(mainActor.get_executor());
        makeDelegate(registrar, client);
        // The control plane is shared by all rows, so earlier uploads are still listed. The first
        // row uploads one token and the second none, so for the third `before` is 1 and the
        // comparison starts at index 1.
        const auto before = uploads().size();

        run(delegate->enablePush(c.askPermission));
        EXPECT_EQ(notifier->steps, c.notifierSteps);
        EXPECT_EQ(client->steps, c.clientSteps);
        EXPECT_EQ(registrar->steps, c.registrarSteps);
        const auto all = uploads();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.uploads);
        EXPECT_EQ(state.registered(), c.registered);
        EXPECT_FALSE(state.message());
    }
}

TEST_F(DesktopPushDelegateTest, WithoutConsentOrAccessNothingIsTouched) {
    // With the permission undecided, a run that wrongly got through would ask and leave a step
    // behind.
    notifier->authorization = Authorization::notDetermined;
    defaults().setString(vpnDataConsentKey, "VPN-DATA-V1");
    run(delegate->enablePush(true));
    // Consent is put back first, so the missing access alone has to stop the next two calls.
    defaults().setString(vpnDataConsentKey, vpnDataConsentVersion);
    store.remove(SharedSecureStore::Account::active);
    run(delegate->enablePush(true));
    run(delegate->registerToken("token"));
    // Unreadable access data counts as no access: the run must end quietly, since run() would
    // rethrow an exception.
    store.saveData(toBytes("not an access"), SharedSecureStore::Account::active);
    run(delegate->enablePush(true));

    EXPECT_TRUE(notifier->steps.empty());
    EXPECT_TRUE(client->steps.empty());
    EXPECT_TRUE(registrar->steps.empty());
    EXPECT_TRUE(plane.requests().empty());
    EXPECT_FALSE(state.registered());
    EXPECT_FALSE(state.message());
}

TEST_F(DesktopPushDelegateTest, TheDeviceTokenLeadsToTheRegistrationToken) {
    run(delegate->enablePush(true));
    // No upload is due yet. The device token arrives later through the registrar's answer, outside
    // the run that asked for it.
    ASSERT_EQ(registrar->steps, std::vector<std::string>{"register"});

    registrar->answerRegistered(toBytes("device"));
    ASSERT_TRUE(test::processUntil([&] { return state.registered(); }));
    EXPECT_EQ(client->deviceToken(), toBytes("device"));
    EXPECT_EQ(uploads(), std::vector<std::string>{"registration-token"});

    // A refreshed token is uploaded at once; no token changes nothing.
    client->refresh("fresh-token");
    client->refresh(std::nullopt);
    ASSERT_TRUE(test::processUntil([&] { return uploads().size() == 2; }));
    // Waiting for two uploads would not reveal a third one caused by the empty refresh, so the
    // loop gets more time before the list is compared.
    settle();
    EXPECT_EQ(uploads(), (std::vector<std::string>{"registration-token", "fresh-token"}));
    EXPECT_TRUE(state.registered());
}

TEST_F(DesktopPushDelegateTest, TheDeviceTokenWithoutConsentIsIgnored) {
    // Consent is withdrawn after launch, so it has to be checked again when the registrar answers.
    defaults().remove(vpnDataConsentKey);
    registrar->answerRegistered(toBytes("device"));
    settle();
    EXPECT_FALSE(client->deviceToken());
    EXPECT_TRUE(client->steps.empty());
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(DesktopPushDelegateTest, FailuresLeaveTheirTexts) {
    // The client has no registration token to give.
    client->setDeviceToken(toBytes("device"));
    // The fetch fails before there is anything to send, hence its own text and no upload.
    client->fetchFailure = Error("client", 3, "no token");
    run(delegate->enablePush(false));
    EXPECT_FALSE(state.registered());
    EXPECT_EQ(state.message(), fetchFailed);
    EXPECT_TRUE(uploads().empty());

    // The upload fails; the next run succeeds and clears the text.
    client->fetchFailure.reset();
    // Status 500 makes the upload fail although the fetch now works, so the second text replaces
    // the first.
    plane.route(pushPath, FakeReply::json(R"({"error":"busy"})", 500));
    run(delegate->enablePush(false));
    EXPECT_FALSE(state.registered());
    EXPECT_EQ(state.message(), uploadFailed);

    plane.route(pushPath, FakeReply::json(R"({"ok":true})"));
    run(delegate->enablePush(false));
    EXPECT_TRUE(state.registered());
    EXPECT_FALSE(state.message());
    // Fetch and upload failures show in the state alone; the console line belongs to registrar
    // failures.
    EXPECT_TRUE(lines.empty());
}

TEST_F(DesktopPushDelegateTest, ARegistrarFailureShowsTheDesktopTextAndOneConsoleLine) {
    run(delegate->enablePush(false));
    // The console line takes the domain and code from this error, "QuillmerePush" and 1, and
    // leaves out its message "none".
    registrar->answerFailed(Error("QuillmerePush", 1, "none"));
    ASSERT_TRUE(test::processUntil([&] { return state.message().has_value(); }));
    EXPECT_EQ(state.message(), unavailable);
    EXPECT_FALSE(state.registered());
    EXPECT_EQ(lines, std::vector<std::string>{"QUILLMERE_PUSH: APNs registration failed domain=QuillmerePush code=1"});
}

TEST_F(DesktopPushDelegateTest, OnThisDesktopRegistrationFailsAtOnceWithoutTraffic) {
    // Here the desktop's own registrar and client stand in for the scripted ones, and the result
    // must match the scripted failure: same text, same console line.
    makeDelegate(std::make_shared<DesktopPushRegistrar>(mainActor.get_executor()),
                 std::make_shared<DesktopPushClient>());
    run(delegate->enablePush(true));
    ASSERT_TRUE(test::processUntil([&] { return state.message().has_value(); }));
    EXPECT_EQ(state.message(), unavailable);
    EXPECT_FALSE(state.registered());
    EXPECT_TRUE(plane.requests().empty());
    EXPECT_EQ(lines, std::vector<std::string>{"QUILLMERE_PUSH: APNs registration failed domain=QuillmerePush code=1"});

    // Without permission the service still hears the empty token.
    notifier->authorization = Authorization::denied;
    // Giving up push is not a failure, so this run also clears the text left by the registrar.
    run(delegate->enablePush(false));
    EXPECT_EQ(uploads(), std::vector<std::string>{""});
    EXPECT_FALSE(state.message());
}

TEST_F(DesktopPushDelegateTest, DisablingClearsTheStateAndSendsNothing) {
    // Never configured: only the state is cleared.
    state.setRegistered(true);
    state.setMessage(QStringLiteral("old"));
    run(delegate->disablePush());
    EXPECT_FALSE(state.registered());
    EXPECT_FALSE(state.message());
    EXPECT_TRUE(client->steps.empty());
    EXPECT_TRUE(registrar->steps.empty());

    client->setDeviceToken(toBytes("device"));
    run(delegate->enablePush(false));
    ASSERT_TRUE(state.registered());
    // Remembered so that the last check can show that disabling sent nothing more to the service.
    const auto sent = plane.requests().size();
    client->steps.clear();
    client->deleteFailure = Error("client", 4, "cannot delete");
    run(delegate->disablePush());  // the failure does not reach the caller
    EXPECT_FALSE(state.registered());
    // Auto-init goes off before the deletion is tried, and the failed deletion does not keep the
    // registrar from being unregistered.
    EXPECT_EQ(client->steps, (std::vector<std::string>{"auto-init off", "delete"}));
    EXPECT_EQ(registrar->steps, std::vector<std::string>{"unregister"});
    EXPECT_EQ(plane.requests().size(), sent);
}

TEST_F(DesktopPushDelegateTest, AnUploadThatEndsAfterSignOutChangesNothing) {
    auto gate = std::make_shared<test::Gate>();
    plane.route(pushPath, FakeReply::json(R"({"ok":true})").after(gate));
    client->setDeviceToken(toBytes("device"));
    bool done = false;
    start(delegate->enablePush(false), done);
    // The request has arrived but its reply is held, so the sign-out falls between the two.
    ASSERT_TRUE(test::processUntil([&] { return plane.requests(pushPath).size() == 1; }));

    // This ends while the upload is still held, so disabling must not wait for the enable run. The
    // reply released afterwards reports success, yet it belongs to an outdated run and must not
    // set the state.
    run(delegate->disablePush());
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return done; }));
    settle();
    EXPECT_FALSE(state.registered());
    EXPECT_FALSE(state.message());
}

TEST_F(DesktopPushDelegateTest, RunsGoOneAtATimeAndTheNewestDecides) {
    // The first run's real token is held at the service.
    auto gate = std::make_shared<test::Gate>();
    int seen = 0;
    // Only the first request waits for the gate; later ones are answered at once, so the order
    // seen depends on the delegate and not on the service.
    plane.route(pushPath, [&](const test::ReceivedRequest&) {
        return ++seen == 1 ? FakeReply::json(R"({"ok":true})").after(gate) : FakeReply::json(R"({"ok":true})");
    });
    client->setDeviceToken(toBytes("device"));
    bool first = false;
    start(delegate->enablePush(false), first);
    ASSERT_TRUE(test::processUntil([&] { return plane.requests(pushPath).size() == 1; }));

    // Meanwhile the user turns notifications off and the app comes back twice:
    // one more run waits for the first, and it asks for nothing.
    notifier->authorization = Authorization::denied;
    bool second = false;
    bool third = false;
    start(delegate->enablePush(false), second);
    start(delegate->enablePush(false), third);
    settle();
    // Still one request: the waiting run has not started beside the held one.
    EXPECT_EQ(plane.requests(pushPath).size(), 1u);

    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return first && second && third; }));
    // Three calls make two uploads, because the second and third share one run. That run reads the
    // permission when it starts, so it sends the empty token, and its result stands over the first
    // run's success.
    EXPECT_EQ(uploads(), (std::vector<std::string>{"registration-token", ""}));
    EXPECT_FALSE(state.registered());
}

TEST_F(DesktopPushDelegateTest, AQueuedRunAsksWhenAnyOfItsCallersAsked) {
    auto gate = std::make_shared<test::Gate>();
    int seen = 0;
    plane.route(pushPath, [&](const test::ReceivedRequest&) {
        return ++seen == 1 ? FakeReply::json(R"({"ok":true})").after(gate) : FakeReply::json(R"({"ok":true})");
    });
    notifier->authorization = Authorization::notDetermined;
    bool first = false;
    // Undecided and not asking, this run uploads the empty token and is held there, which keeps
    // the next two calls queued.
    start(delegate->enablePush(false), first);
    ASSERT_TRUE(test::processUntil([&] { return plane.requests(pushPath).size() == 1; }));
    bool second = false;
    bool third = false;
    start(delegate->enablePush(false), second);
    start(delegate->enablePush(true), third);
    settle();
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return first && second && third; }));
    // The queued run combines its callers' wishes: false and true give true. It asks once, not
    // once for each caller.
    EXPECT_EQ(notifier->steps, std::vector<std::string>{"ask"});
    EXPECT_EQ(registrar->steps, std::vector<std::string>{"register"});
}

TEST_F(DesktopPushDelegateTest, ThePermissionAction) {
    // Denied: the app's own switch is shown instead of a question.
    notifier->authorization = Authorization::denied;
    run(delegate->requestNotificationPermission());
    EXPECT_EQ(notifier->steps, std::vector<std::string>{"settings"});
    EXPECT_TRUE(registrar->steps.empty());

    // Undecided and refused: nothing more.
    notifier->steps.clear();
    notifier->authorization = Authorization::notDetermined;
    notifier->answer = false;
    run(delegate->requestNotificationPermission());
    EXPECT_EQ(notifier->steps, std::vector<std::string>{"ask"});
    EXPECT_TRUE(registrar->steps.empty());
    // Unlike enablePush(true), which uploads the empty token after a refusal, this action sends
    // nothing.
    EXPECT_TRUE(plane.requests().empty());

    // Undecided and allowed: enabled without a second question.
    notifier->steps.clear();
    notifier->authorization = Authorization::notDetermined;
    notifier->answer = true;
    run(delegate->requestNotificationPermission());
    // A single "ask" shows that the enabling which follows does not put the question again.
    EXPECT_EQ(notifier->steps, std::vector<std::string>{"ask"});
    EXPECT_EQ(registrar->steps, std::vector<std::string>{"register"});
}

TEST_F(DesktopPushDelegateTest, ClicksOpenTheChatOnlyForSupportReplies) {
    struct Case {
        const char* identifier;
        std::map<std::string, std::string> userInfo;
        bool opensChat;
    };
    // Either sign is enough: the identifier "support-42" without user info, or the type
    // "support_reply" under another identifier. Both are matched exactly as to case and wording,
    // so "Support-42" and the type "support" do not open the chat.
    const Case cases[] = {
        {"support-42", {}, true},  {"reply", {{"type", "support_reply"}}, true}, {"daily-free-warning", {}, false},
        {"Support-42", {}, false}, {"reply", {{"type", "support"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Reset for each row, since a chat opened by an earlier one would hide a wrong result.
        support->setPresented(false);
        const int before = activations;
        notifier->click({c.identifier, c.userInfo});
        EXPECT_EQ(support->presented(), c.opensChat);
        // A click brings the app forward once, whether or not it opens the chat.
        EXPECT_EQ(activations, before + 1);
    }
}

}  // namespace
}  // namespace qm
