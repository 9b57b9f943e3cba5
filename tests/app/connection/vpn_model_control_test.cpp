// The connect pipeline, the stop, the paw button and the mode switch, over
// the real daemon with scripted providers and the fake control plane, in
// virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/connection/connection_texts.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
using Mode = VPNModel::ConnectionMode;

// Starts each test with a loaded, disconnected model and an access that permits connecting. Tests
// then script the two service routes anew where they need another course.
class VPNModelControlTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    VPNModelControlTest() {
        consent();
        // Stored before the model is made, so that loadSavedState() finds it. Both routes get the
        // same configuration, because the pipeline asks the mode route first and the connect step
        // then refreshes from the other.
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        answerMode(serviceConfiguration());
        makeModel();
        run(model->loadSavedState());
    }

    // Calling it again replaces the earlier answer, which the tests use to change the service's
    // mind between two connects.
    void answerMode(const Json& c, int status = 200) {
        plane.route("/v1/access/full-tunnel", FakeReply::json(c.dump(), status));
    }
    // The bodies of the mode requests so far.
    std::vector<Json> modeRequests() const {
        // Goes through the whole history in order of arrival, so back() is the newest request and
        // the size counts all pipelines of the test.
        std::vector<Json> out;
        for (const auto& r : plane.requests()) {
            if (r.path() == "/v1/access/full-tunnel") out.push_back(Json::parse(r.body));
        }
        return out;
    }
    std::size_t configRequests() const {
        std::size_t n = 0;
        for (const auto& r : plane.requests()) n += r.path() == "/v1/access/config";
        return n;
    }
    // Waits for the connected state and for the end of the task, since the state can arrive while
    // the task is still finishing. The assertion ends this helper and not the calling test.
    void connectAndWait() {
        model->connect("user_connect");
        ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }))
            << model->errorValue().toStdString();
    }
};

TEST_F(VPNModelControlTest, ConnectRunsThePipelineOnce) {
    model->connect("user_connect");
    // The task exists as soon as connect() returns, before any event is processed; the guard
    // against a second call rests on that.
    EXPECT_TRUE(model->startTask());
    const auto first = model->startTask();
    model->connect("user_connect");  // a second call finds the task
    EXPECT_TRUE(model->startTask() == first);
    ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }));
    EXPECT_FALSE(model->changingConnection());
    EXPECT_FALSE(model->connectionChangeLabel());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(model->status(), QStringLiteral("Подключён"));
    // An access that allows connecting is not refreshed first: one mode request, one config refresh (the connect step's).
    ASSERT_EQ(modeRequests().size(), 1u);
    // In the services mode the request asks for no full tunnel and no smart mode, and still asks
    // for the extended lease.
    EXPECT_EQ(modeRequests()[0], (Json{{"enabled", false}, {"extendedLease", true}, {"smartMode", false}}));
    // One provider for two calls confirms that the second call started nothing of its own.
    EXPECT_EQ(ferrowin->providers().created(), 1u);

    // Connected: connect does nothing.
    model->connect("user_connect");
    EXPECT_FALSE(model->startTask());
}

TEST_F(VPNModelControlTest, WithoutAccessTheButtonAsksForActivation) {
    store.remove(SharedSecureStore::Account::active);
    makeModel();
    run(model->loadSavedState());
    model->toggleConnection();
    EXPECT_TRUE(model->needsActivation());
    // The decision is taken at once, without a task or a request to the service.
    EXPECT_FALSE(model->startTask());
    EXPECT_TRUE(modeRequests().empty());
}

TEST_F(VPNModelControlTest, TheReadinessWaitFetchesOnceASecondAtMostFifteenTimes) {
    // Ready with the third fetch: three sleeps.
    std::atomic<int> fetches{0};
    // No ready nodes in the mode answer is what sends the pipeline into its wait.
    answerMode(serviceConfiguration([](Json& j) { j["readyNodes"] = 0; }));
    plane.route("/v1/access/config", [&](const test::ReceivedRequest&) {
        const int n = ++fetches;
        // Fetches one and two still report no ready nodes, and the third reports one, which ends
        // the wait.
        return FakeReply::json(serviceConfiguration([n](Json& j) { j["readyNodes"] = n >= 3 ? 1 : 0; }).dump());
    });
    model->connect("user_connect");
    ASSERT_TRUE(advanceSleepsUntil([&] { return model->connected(); }, 1.0, 3));
    EXPECT_EQ(fetches.load(), 3 + 1);  // three waits, then the connect step's own refresh

    // Never ready: fifteen fetches, then the text; nothing stopped or started.
    model->toggleConnection();
    // Back to a stopped tunnel first, since connect() does nothing while connected.
    ASSERT_TRUE(until([&] { return !model->connected() && !model->busy(); }));
    // Reuses the handler above as one that is never ready: counting on from -100, fifteen fetches
    // reach -85, far below the 3 it waits for.
    fetches = -100;
    // Compared with a saved count, because the first half has already created a provider.
    const auto created = ferrowin->providers().created();
    model->connect("user_connect");
    ASSERT_TRUE(advanceSleepsUntil([&] { return !model->startTask(); }, 1.0, 15));
    EXPECT_EQ(fetches.load(), -100 + 15);
    EXPECT_EQ(model->errorValue().toStdString(), ConnectionTexts::serversUpdating);
    EXPECT_EQ(ferrowin->providers().created(), created);
    EXPECT_FALSE(model->changingConnection());
    EXPECT_TRUE(model->connectionChangeLabel());  // kept with the error
}

// The mode request is the first thing the pipeline sends, so a rejection must end it there with
// the right text and flag and without a tunnel.
TEST_F(VPNModelControlTest, RejectionsOfTheModeRequest) {
    struct Case {
        const char* what;
        int status;
        std::string message;
        std::string error;
        bool accessRequired;
        bool deviceLimit;
    };
    const std::string limit = "Все места для VPN заняты: 3 из 3";
    const Case cases[] = {
        {"401", 401, "нет доступа", std::string(ConnectionTexts::accessRequired), true, false},
        {"device limit", 403, limit, limit, false, true},
        {"other", 400, "плохой запрос", "плохой запрос", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model per row, so that flags, error text and the rejection count start clean.
        makeModel();
        run(model->loadSavedState());
        answerMode(Json{{"error", c.message}}, c.status);
        model->connect("user_connect");
        ASSERT_TRUE(until([&] { return !model->startTask(); }));
        EXPECT_EQ(model->errorValue().toStdString(), c.error);
        EXPECT_EQ(model->accessRequired(), c.accessRequired);
        EXPECT_EQ(model->accessRejections(), c.accessRequired ? 1 : 0);
        EXPECT_EQ(model->deviceLimitReached(), c.deviceLimit);
        EXPECT_FALSE(model->changingConnection());
        EXPECT_FALSE(model->busy());
        // All rows share one daemon, so this also says that none of the earlier rows started a
        // tunnel.
        EXPECT_FALSE(ferrowin->providers().latest());
    }
}

TEST_F(VPNModelControlTest, ThePawButtonStopsAtOnceAndSwitchesTheConfigurationOff) {
    connectAndWait();
    model->toggleConnection();
    // Checked without waiting: the status changes inside the call, so the button reacts before the
    // daemon has answered.
    EXPECT_EQ(model->status(), QStringLiteral("Отключаем"));
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(model->connected());
    model->toggleConnection();  // busy: nothing
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
    EXPECT_FALSE(model->error());
    const auto saved = savedManagers();
    ASSERT_EQ(saved.size(), 1u);
    // The configuration stays saved but is switched off; connecting had saved it enabled.
    EXPECT_FALSE(saved[0].isEnabled);
    EXPECT_FALSE(saved[0].isOnDemandEnabled);
}

TEST_F(VPNModelControlTest, DisconnectDuringTheReadinessWaitEndsItQuietly) {
    answerMode(serviceConfiguration([](Json& j) { j["readyNodes"] = 0; }));
    // Both routes report no ready nodes, so the wait cannot end by itself during the test.
    answerConfiguration(serviceConfiguration([](Json& j) { j["readyNodes"] = 0; }));
    model->connect("user_connect");
    // The progress text shows that the pipeline has reached the wait, which is the point to
    // interrupt.
    ASSERT_TRUE(until([&] { return model->connectionProgressValue() == QStringLiteral("Ждём готовности серверов…"); }));
    model->disconnect("user_cancel");
    // The model drops its task, label and progress within the call itself.
    EXPECT_FALSE(model->startTask());
    EXPECT_FALSE(model->changingConnection());
    EXPECT_FALSE(model->connectionChangeLabel());
    EXPECT_FALSE(model->connectionProgress());
    ASSERT_TRUE(until([&] { return !model->busy(); }));
    // Twenty seconds exceed the fifteen one-second fetches, so a wait that had survived the stop
    // would run out here and show its error.
    ASSERT_TRUE(test::advanceProcessing(*time, 20));
    QCoreApplication::processEvents();
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(ferrowin->providers().latest());
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
}

TEST_F(VPNModelControlTest, ACancelledTaskLeavesANewerTaskInPlace) {
    // Both pipelines wait for ready servers, in virtual time that does not move.
    answerMode(serviceConfiguration([](Json& j) { j["readyNodes"] = 0; }));
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return model->connectionProgressValue() == QStringLiteral("Ждём готовности серверов…"); }));
    model->disconnect("user_cancel");
    // Nothing runs, so the status handling frees the model at once; a new
    // connect stores its task before the cancelled one has ended.
    model->handleStatusChange();
    ASSERT_FALSE(model->busy());
    model->connect("user_connect");
    // A copy of the handle, so the task can still be asked about after the model has let go of it.
    const ModelTask newer = model->startTask();
    ASSERT_TRUE(newer);
    // The second mode request shows that the newer pipeline is running.
    ASSERT_TRUE(until([&] { return modeRequests().size() == 2; }))
        << modeRequests().size() << " busy " << model->busy() << " changing " << model->changingConnection()
        << " task " << bool(model->startTask()) << " finished " << newer.finished() << " requests "
        << plane.requests().size() << " " << model->errorValue().toStdString();
    QCoreApplication::processEvents();
    // The cancelled pipeline may end at any point up to here, and its cleanup must not clear a
    // task that is no longer its own.
    EXPECT_TRUE(model->startTask() == newer);
    // It can still be cancelled, and then ends.
    model->disconnect("user_cancel");
    EXPECT_TRUE(newer.cancelled());
    ASSERT_TRUE(until([&] { return newer.finished(); }));
}

TEST_F(VPNModelControlTest, SwitchingTheModeStopsAndReconnects) {
    connectAndWait();
    model->switchMode(Mode::services);  // already active: nothing
    EXPECT_FALSE(model->changingConnection());

    // Both routes have to report the full tunnel, as the refresh in the connect step would
    // otherwise bring the services mode back.
    answerMode(serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = "2026-07-01T00:00:00Z"; }));
    answerConfiguration(serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = "2026-07-01T00:00:00Z"; }));
    QStringList labels;
    QObject::connect(model.get(), &VPNModel::connectionChangeLabelChanged,
                     [&] { labels << model->connectionChangeLabelValue(); });
    model->switchMode(Mode::full);
    // Status, start mode and the stored default are all set inside the call, before the old tunnel
    // has stopped.
    EXPECT_EQ(model->status(), QStringLiteral("Отключаем"));
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->startMode(), Mode::full);
    EXPECT_EQ(defaults().string("quillmere.startMode").value, "full");
    // Moves virtual time along, because the way from stop to reconnect may sleep.
    ASSERT_TRUE(advanceUntil([&] { return model->connected() && !model->startTask(); }));
    EXPECT_EQ(labels.first(), QStringLiteral("Переключаемся: Весь интернет"));
    EXPECT_TRUE(labels.contains(QStringLiteral("Подключаем полный VPN…")));
    EXPECT_FALSE(model->connectionChangeLabel());
    EXPECT_EQ(modeRequests().back(), (Json{{"enabled", true}, {"extendedLease", true}, {"smartMode", false}}));
    // One provider for the first connection and one for the second, so the tunnel was restarted
    // and not altered in place.
    EXPECT_EQ(ferrowin->providers().created(), 2u);
    EXPECT_EQ(model->activeMode(), Mode::full);
}

TEST_F(VPNModelControlTest, ASwitchWhoseSaveFailsLeavesTheRunningTunnelUsable) {
    connectAndWait();
    // The daemon can no longer write this user's configurations (a folder
    // with an entry stands at the file's name), while the tunnel runs on.
    const auto file = ferrowin->stateDirectory() / "configurations" / (std::to_string(::getuid()) + ".json");
    std::filesystem::remove(file);
    // A folder that is not empty cannot be replaced by a file, so saving fails even if the daemon
    // writes elsewhere first and renames.
    std::filesystem::create_directories(file / "blocker");
    model->switchMode(Mode::full);
    ASSERT_TRUE(until([&] { return !model->startTask(); }));
    EXPECT_TRUE(model->error());
    // The mark of an intended stop has to be withdrawn with the failure; left in place, a later
    // end of the tunnel would pass for the app's own doing.
    EXPECT_FALSE(model->intentionalStop());
    EXPECT_TRUE(model->connected());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), QStringLiteral("Подключён"));
    // The next action is accepted: the paw button stops the tunnel.
    model->toggleConnection();
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
}

// A start mode that cannot be stored still applies to this run: the switch
// goes on, and the failed write is logged.
TEST_F(VPNModelControlTest, AModeThatCannotBeStoredStillSwitches) {
    connectAndWait();
    // Broken after the first connection, so the failure strikes the storing of the new mode alone.
    breakDefaults();
    answerMode(serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = "2026-07-01T00:00:00Z"; }));
    answerConfiguration(serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = "2026-07-01T00:00:00Z"; }));
    model->switchMode(Mode::full);
    EXPECT_EQ(model->startMode(), Mode::full);
    ASSERT_TRUE(advanceUntil([&] { return model->connected() && !model->startTask(); }));
    EXPECT_EQ(model->activeMode(), Mode::full);
    EXPECT_FALSE(model->error());
    // Nothing stored and the old mode are both accepted; what matters is that the new mode did not
    // get through.
    EXPECT_EQ(defaults().string("quillmere.startMode").value.value_or("services"), "services");
    // One entry for one switch: the write is not repeated by the later steps.
    EXPECT_EQ(defaultsFailures("quillmere.startMode").size(), 1u);
}

}  // namespace
}  // namespace qm
