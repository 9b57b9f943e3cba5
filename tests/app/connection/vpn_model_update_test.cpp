// The stop before an update and the reconnect after the relaunch, over the
// real daemon with scripted providers, in virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>

#include "app/connection/connection_texts.hpp"
#include "app/shell/direct_update_resume.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
using Mode = VPNModel::ConnectionMode;
using tunnelhost::TunnelStatus;

class VPNModelUpdateTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    VPNModelUpdateTest() {
        setBuild("41");
        consent();
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        answerMode(serviceConfiguration());
        makeModel();
        run(model->loadSavedState());
    }

    // The app runs as build `text` from now on: its services are made anew
    // (make the model after).
    void setBuild(const std::optional<std::string>& text) {
        if (text) {
            identity.infoKeys[std::string(InfoKey::buildVersion)] = *text;
        } else {
            identity.infoKeys.erase(std::string(InfoKey::buildVersion));
        }
        makeServices();
    }
    void answerMode(const Json& c) { plane.route("/v1/access/full-tunnel", FakeReply::json(c.dump())); }
    Json fullTunnelConfiguration() const {
        return serviceConfiguration([](Json& c) { c["fullTunnelUntil"] = "2026-06-01T12:00:00Z"; });
    }
    void connectAndWait() {
        model->connect("user_connect");
        ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }))
            << model->errorValue().toStdString();
    }

    std::optional<Json> storedRecord() {
        auto data = defaults().data(DirectUpdateResume::defaultsKey).value;
        if (!data) return std::nullopt;
        return json::parse(*data);
    }
    void storeRecord(const Json& record) { defaults().setData(DirectUpdateResume::defaultsKey, toBytes(record.dump())); }
    Json recordOf(std::int64_t build, const std::string& mode, double ageSeconds) const {
        return Json{{"sourceBuild", build}, {"mode", mode}, {"createdAt", (now() - ageSeconds).sinceReferenceDate}};
    }

    // Runs stopForUpdate() as a task of its own; `outcome` gets its failure
    // (none on success) once it ends.
    struct Outcome {
        bool done = false;
        std::exception_ptr failure;
    };
    ModelTask startStop(bool resume, Outcome& outcome) {
        return ModelTask::spawn(mainActor.get_executor(), model->stopForUpdate(resume),
                                [&outcome](std::exception_ptr failure) {
                                    outcome.failure = failure;
                                    outcome.done = true;
                                });
    }
    // Lets virtual time run until the stop has ended; rethrows its failure.
    void stopForUpdate(bool resume) {
        Outcome outcome;
        startStop(resume, outcome);
        advanceUntil([&] { return outcome.done; }, 0.25, 100);
        ASSERT_TRUE(outcome.done);
        if (outcome.failure) std::rethrow_exception(outcome.failure);
    }
    // Moves virtual time one poll of the stop at a time, each time waiting
    // until the stop has ended or armed its next poll (the pending timers are
    // back at `armed`); how many polls it took.
    int pollSteps(int steps, std::size_t armed, const Outcome& outcome) {
        int taken = 0;
        for (; taken < steps && !outcome.done; ++taken) {
            EXPECT_TRUE(test::advanceProcessing(*time, 0.25));
            EXPECT_TRUE(until([&] { return outcome.done || time->pendingTimers() >= armed; }));
        }
        return taken;
    }
    // Moves virtual time in steps until `condition` holds; how far it went.
    double advanceUntil(const std::function<bool()>& condition, double step, int steps) {
        double moved = 0;
        for (int i = 0; i < steps && !until(condition, 20); ++i) {
            EXPECT_TRUE(test::advanceProcessing(*time, step));
            moved += step;
        }
        return moved;
    }
};

TEST_F(VPNModelUpdateTest, AConnectedTunnelIsResumedByTheNextBuild) {
    defaults().setString("quillmere.startMode", "full");
    answerMode(fullTunnelConfiguration());
    answerConfiguration(fullTunnelConfiguration());
    makeModel();
    run(model->loadSavedState());
    connectAndWait();
    ASSERT_EQ(model->activeMode(), Mode::full);

    const Date stopAsked = now();
    stopForUpdate(true);
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    EXPECT_TRUE(model->directUpdateStopping());
    EXPECT_FALSE(model->directSyncTask());
    const auto saved = savedManagers();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(saved[0].isOnDemandEnabled);
    // The record: the build, the mode's raw value and the stop time as seconds since 2001.
    const auto written = storedRecord();
    ASSERT_TRUE(written);
    ASSERT_TRUE((*written)["createdAt"].is_number());
    const double createdAt = (*written)["createdAt"].get<double>();
    EXPECT_GE(createdAt, stopAsked.sinceReferenceDate);
    EXPECT_LE(createdAt, now().sinceReferenceDate);
    EXPECT_EQ(*written, (Json{{"sourceBuild", 41}, {"mode", "full"}, {"createdAt", createdAt}}));
    // While stopping for the update nothing connects.
    model->connect("user_connect");
    EXPECT_FALSE(model->startTask());

    // The relaunched build 42 connects again in the full mode.
    setBuild("42");
    defaults().setString("quillmere.startMode", "services");
    ASSERT_TRUE(test::advanceProcessing(*time, 60));
    makeModel();
    run(model->loadSavedState());
    EXPECT_FALSE(storedRecord());
    EXPECT_EQ(model->startMode(), Mode::full);
    EXPECT_EQ(defaults().string("quillmere.startMode").value, "full");
    ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }));
    EXPECT_EQ(ferrowin->providers().created(), 2u);

    // A record found while connected is dropped without a second connect.
    storeRecord(recordOf(41, "services", 1));
    model->resumeAfterUpdate();
    EXPECT_FALSE(storedRecord());
    EXPECT_FALSE(model->startTask());
    EXPECT_EQ(model->startMode(), Mode::full);
}

// The tunnel is down, which is what the update needs: a resume record that
// cannot be stored does not fail the stop; it is logged, and the relaunch
// simply does not reconnect.
TEST_F(VPNModelUpdateTest, ARecordThatCannotBeStoredDoesNotFailTheStop) {
    connectAndWait();
    breakDefaults();
    ASSERT_NO_THROW(stopForUpdate(true));
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    EXPECT_TRUE(model->directUpdateStopping());
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(storedRecord());
    // The older record's removal and the new record.
    EXPECT_EQ(defaultsFailures("quillmere.direct.updateResume").size(), 2u);
}

TEST_F(VPNModelUpdateTest, AStopWhileConnectingRemembersTheStartMode) {
    test::ProviderScript script;
    script.start.reset();  // the start never completes
    ferrowin->providers().setScript(script);
    defaults().setString("quillmere.startMode", "full");
    makeModel();
    run(model->loadSavedState());
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Подключаем"); }));
    ASSERT_EQ(model->activeMode(), Mode::services);

    stopForUpdate(true);
    ASSERT_TRUE(storedRecord());
    EXPECT_EQ((*storedRecord())["mode"], "full");
    EXPECT_FALSE(model->startTask());
    EXPECT_FALSE(model->connectionProgress());
}

TEST_F(VPNModelUpdateTest, StopsThatLeaveNoRecord) {
    // No tunnel configuration at all: done at once, an older record removed.
    storeRecord(recordOf(40, "full", 10));
    ASSERT_FALSE(model->manager());
    stopForUpdate(true);
    EXPECT_FALSE(storedRecord());
    EXPECT_TRUE(model->directUpdateStopping());

    // A tunnel that is off.
    makeModel();
    run(model->loadSavedState());
    connectAndWait();
    model->toggleConnection();
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
    storeRecord(recordOf(40, "full", 10));
    stopForUpdate(true);
    EXPECT_FALSE(storedRecord());

    // A running tunnel stopped for a quit without an update.
    makeModel();
    run(model->loadSavedState());
    connectAndWait();
    storeRecord(recordOf(40, "full", 10));
    stopForUpdate(false);
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    EXPECT_FALSE(storedRecord());
}

TEST_F(VPNModelUpdateTest, TheStopWaitsFor80PollsOfAQuarterSecond) {
    test::ProviderScript script;
    script.completesStop = false;  // the tunnel takes its time
    ferrowin->providers().setScript(script);
    connectAndWait();

    ASSERT_TRUE(until([&] { return !model->directSyncTask(); }));  // the echoed settings end the exchange
    const std::size_t idle = time->pendingTimers();
    Outcome slow;
    startStop(true, slow);
    // Stopping: the daemon's stop guard and the first poll wait.
    ASSERT_TRUE(until([&] { return time->pendingTimers() >= idle + 2; }));
    EXPECT_EQ(model->status(), QStringLiteral("Отключаем"));
    EXPECT_EQ(pollSteps(20, idle + 2, slow), 20);  // 5 s
    EXPECT_FALSE(slow.done);
    provider()->completeStop();
    const std::string stopped = model->manager()->identifier;
    ASSERT_TRUE(until([&] { return connections.tunnels->status(stopped) == TunnelStatus::disconnected; }));
    EXPECT_EQ(pollSteps(8, idle + 1, slow), 1);
    ASSERT_TRUE(slow.done);
    EXPECT_FALSE(slow.failure);
    EXPECT_TRUE(storedRecord());

    // A tunnel that is up again during the wait (started from elsewhere)
    // makes the stop fail after 20 s; the older record stays and the model
    // shows the running tunnel.
    makeModel();
    run(model->loadSavedState());
    connectAndWait();
    const std::string identifier = model->manager()->identifier;
    const auto record = storedRecord();
    const auto first = provider();
    ferrowin->providers().setScript(test::ProviderScript{});
    ASSERT_TRUE(until([&] { return !model->directSyncTask(); }));  // the echoed settings end the exchange
    const std::size_t timers = time->pendingTimers();
    Outcome stuck;
    startStop(true, stuck);
    // The tunnel is stopping, the daemon's stop guard and the first poll wait.
    ASSERT_TRUE(until([&] { return time->pendingTimers() >= timers + 2; }));
    ASSERT_EQ(connections.tunnels->status(identifier), TunnelStatus::disconnecting);
    first->completeStop();
    ASSERT_TRUE(until([&] { return connections.tunnels->status(identifier) == TunnelStatus::disconnected; }));
    TunnelManagerClient elsewhere(runtime.executor(), ferrowin->socketPath().string());
    test::runCoroutine(runtime.executor(), elsewhere.startVPNTunnel(identifier, std::nullopt));
    ASSERT_TRUE(until([&] { return connections.tunnels->status(identifier) == TunnelStatus::connected; }));
    EXPECT_EQ(pollSteps(100, time->pendingTimers(), stuck), 80);
    ASSERT_TRUE(stuck.done);
    ASSERT_TRUE(stuck.failure);
    EXPECT_EQ(failureText(stuck.failure), ConnectionTexts::updateStopFailed);
    EXPECT_FALSE(model->directUpdateStopping());
    EXPECT_EQ(storedRecord(), record);
    EXPECT_FALSE(model->intentionalStop());
    EXPECT_TRUE(model->connected());
    EXPECT_FALSE(model->busy());
}

TEST_F(VPNModelUpdateTest, ACancelledWaitEndsWithTheCancellation) {
    test::ProviderScript script;
    script.completesStop = false;
    ferrowin->providers().setScript(script);
    connectAndWait();
    Outcome outcome;
    ModelTask task = startStop(true, outcome);
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Отключаем"); }));
    advanceUntil([] { return false; }, 0.25, 4);
    task.cancel();
    ASSERT_TRUE(until([&] { return outcome.done; }));
    EXPECT_TRUE(isCancellationFailure(outcome.failure));
    EXPECT_FALSE(model->directUpdateStopping());
    EXPECT_FALSE(storedRecord());
    provider()->completeStop();
}

TEST_F(VPNModelUpdateTest, AStopWhoseSaveFailsLeavesTheRunningTunnelUsable) {
    connectAndWait();
    const Json older = recordOf(40, "full", 10);
    storeRecord(older);
    // The daemon can no longer write this user's configurations (a folder
    // with an entry stands at the file's name), while the tunnel runs on.
    const auto file = ferrowin->stateDirectory() / "configurations" / (std::to_string(::getuid()) + ".json");
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
    const QUuid exchange = model->directSyncGeneration();

    EXPECT_THROW(stopForUpdate(true), Error);
    EXPECT_FALSE(model->directUpdateStopping());
    EXPECT_FALSE(model->intentionalStop());
    EXPECT_TRUE(model->connected());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), QStringLiteral("Подключён"));
    EXPECT_NE(model->directSyncGeneration(), exchange);  // the exchange started again
    EXPECT_EQ(storedRecord(), older);
    EXPECT_EQ(provider()->stopReasons().size(), 0u);

    // The next action is accepted: the paw button stops the tunnel.
    model->toggleConnection();
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
}

TEST_F(VPNModelUpdateTest, TheStartUpTakesOnlyARecentRecordOfAnOlderBuild) {
    struct Case {
        const char* what;
        std::optional<std::string> build;  // the running program's
        std::optional<Json> record;
        std::optional<std::string> raw;  // stored bytes instead of the record
        bool resumes;
    };
    const Case cases[] = {
        {"nothing stored", "42", std::nullopt, std::nullopt, false},
        {"same build", "42", recordOf(42, "full", 10), std::nullopt, false},
        {"newer build", "42", recordOf(43, "full", 10), std::nullopt, false},
        {"1,800 s old", "42", recordOf(41, "full", 1800), std::nullopt, false},
        {"dated in the future", "42", recordOf(41, "full", -1), std::nullopt, false},
        {"unknown mode", "42", recordOf(41, "Full", 10), std::nullopt, false},
        {"not JSON", "42", std::nullopt, "sourceBuild=41", false},
        {"build as text", "42", Json{{"sourceBuild", "41"}, {"mode", "full"}, {"createdAt", now().sinceReferenceDate}},
         std::nullopt, false},
        {"build 1.2 counts as 0", "1.2", recordOf(0, "full", 10), std::nullopt, false},
        {"no build number", std::nullopt, recordOf(-1, "full", 10), std::nullopt, true},
        {"1,799 s old, reserve", "42", recordOf(41, "reserve", 1799), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setBuild(c.build);
        makeModel();
        run(model->loadSavedState());
        ASSERT_FALSE(model->startTask());
        if (c.record) storeRecord(*c.record);
        if (c.raw) defaults().setData(DirectUpdateResume::defaultsKey, toBytes(*c.raw));
        const Mode before = model->startMode();
        model->resumeAfterUpdate();
        EXPECT_FALSE(defaults().contains(DirectUpdateResume::defaultsKey));
        EXPECT_EQ(static_cast<bool>(model->startTask()), c.resumes);
        if (c.resumes) {
            EXPECT_EQ(model->startMode(), VPNModel::modeFromRawValue((*c.record)["mode"].get<std::string>()));
            model->disconnect("user_disconnect");
            ASSERT_TRUE(until([&] { return !model->busy() && !model->startTask(); }));
        } else {
            EXPECT_EQ(model->startMode(), before);
        }
    }
}

TEST(DirectUpdateResumeTest, BuildNumbers) {
    const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
        {"42", 42},
        {"+7", 7},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0},
        {"1.2", 0},
        {"", 0},
        {"+", 0},
        {"+-1", 0},
        {" 1", 0},
        {"1 ", 0},
        {"12a", 0},
        {"٣", 0},
        {std::nullopt, 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(DirectUpdateResume::buildNumber(text), expected) << text.value_or("(missing)");
    }
}

}  // namespace
}  // namespace qm
