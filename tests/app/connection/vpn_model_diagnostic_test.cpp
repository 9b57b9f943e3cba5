// The connection check for support over the real daemon with scripted
// providers and the fake control plane, in virtual time: what it stops,
// connects, journals, reports, uploads and opens.
#include <gtest/gtest.h>

#include "app/connection/connection_texts.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
namespace Report = SupportConnectionReport;

const std::string uploadPath = "/v1/access/cats/support/diagnostics";

class VPNModelDiagnosticTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    VPNModelDiagnosticTest() {
        consent();
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()));
        plane.route(uploadPath, FakeReply::json(R"({"ok":true})"));
        makeModel();
        run(model->loadSavedState());
    }

    void advance(double seconds, double step = 0.25) {
        for (double moved = 0; moved < seconds; moved += step) {
            ASSERT_TRUE(test::advanceProcessing(*time, step));
            until([] { return false; }, 5);
        }
    }
    void connectAndWait() {
        model->connect("user_connect");
        ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }))
            << model->errorValue().toStdString();
    }
    // Runs the check to its end.
    void runCheck() {
        model->runConnectionDiagnostic();
        ASSERT_TRUE(until([&] { return model->connectionDiagnosticRunning(); }));
        ASSERT_TRUE(advanceUntil([&] { return !model->connectionDiagnosticRunning(); }))
            << model->errorValue().toStdString();
    }

    std::vector<Report::Report> uploads() const {
        std::vector<Report::Report> out;
        for (const auto& r : plane.requests(uploadPath)) out.push_back(json::decodeText<Report::Report>(r.body));
        return out;
    }
    // The details of the app's progress lines in a report.
    static std::vector<std::string> progressLines(const Report::Report& report) {
        std::vector<std::string> out;
        for (const auto& e : report.events) {
            if (e.stage == "app") out.push_back(e.detail);
        }
        return out;
    }
    static bool mentions(const Report::Report& report, const std::string& code) {
        for (const auto& e : report.events) {
            if (e.detail.find("code=" + code) != std::string::npos) return true;
        }
        return false;
    }
    // Seconds from the report's start to its finish.
    static double duration(const Report::Report& report) {
        return *iso8601::parse(report.finishedAt) - *report.startDate();
    }
    std::optional<Report::Pending> pending() const {
        return store.load<Report::Pending>(SharedSecureStore::Account::supportDiagnosticPending);
    }
};

TEST_F(VPNModelDiagnosticTest, AConnectedTunnelIsKeptAndReportedAfterFiveSeconds) {
    connectAndWait();
    // A second tap in the same turn is ignored: no refusal of the report it
    // would open again, and the running check goes on.
    model->runConnectionDiagnostic();
    model->runConnectionDiagnostic();
    ASSERT_TRUE(until([&] { return model->connectionDiagnosticRunning(); }));
    until([] { return false; }, 50);
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(model->connectionDiagnosticRunning());

    advance(4.75);
    EXPECT_TRUE(model->connectionDiagnosticRunning());
    EXPECT_TRUE(uploads().empty());
    ASSERT_TRUE(advanceUntil([&] { return !model->connectionDiagnosticRunning(); }));

    EXPECT_TRUE(model->connected());
    EXPECT_EQ(ferrowin->providers().created(), 1u);
    EXPECT_TRUE(provider()->stopReasons().empty());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, "connected");
    EXPECT_EQ(sent[0].mode, "services");
    EXPECT_DOUBLE_EQ(duration(sent[0]), 5);
    EXPECT_TRUE(progressLines(sent[0]).empty());
    EXPECT_FALSE(mentions(sent[0], "diagnostic_cancel"));
    EXPECT_FALSE(pending());
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(support->presented());
}

TEST_F(VPNModelDiagnosticTest, ARunningAttemptIsStoppedBeforeTheFreshOne) {
    test::ProviderScript held;
    held.start.reset();
    ferrowin->providers().setScript(held);
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return provider() && model->busy() && !model->startTask(); }));
    const auto first = provider();
    ferrowin->providers().setScript({});

    runCheck();
    EXPECT_FALSE(first->stopReasons().empty());
    EXPECT_EQ(ferrowin->providers().created(), 2u);
    EXPECT_TRUE(model->connected());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, "connected");
    EXPECT_TRUE(mentions(sent[0], "diagnostic_cancel"));
    EXPECT_TRUE(mentions(sent[0], "diagnostic_connect"));
    EXPECT_TRUE(support->presented());
}

TEST_F(VPNModelDiagnosticTest, AnAttemptThatWillNotStopEndsTheCheckAfterTwelveSeconds) {
    test::ProviderScript stuck;
    stuck.start.reset();
    stuck.completesStop = false;
    ferrowin->providers().setScript(stuck);
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return provider() && model->busy() && !model->startTask(); }));

    model->runConnectionDiagnostic();
    ASSERT_TRUE(until([&] { return model->connectionDiagnosticRunning(); }));
    advance(11.75);
    EXPECT_TRUE(model->connectionDiagnosticRunning());
    ASSERT_TRUE(advanceUntil([&] { return !model->connectionDiagnosticRunning(); }));

    EXPECT_EQ(model->errorValue().toStdString(), ConnectionTexts::diagnosticPreviousNotStopped);
    EXPECT_FALSE(support->presented());
    EXPECT_EQ(ferrowin->providers().created(), 1u);
    // Closed for the regular upload, not sent by the check.
    EXPECT_TRUE(uploads().empty());
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->report.result, "previous_connection_stop_timeout");
}

TEST_F(VPNModelDiagnosticTest, NoConnectionInNinetySecondsJournalsEachChangedLineOnce) {
    // The servers never get ready: fifteen seconds of waiting, then the text.
    const auto notReady = serviceConfiguration([](Json& j) { j["readyNodes"] = 0; });
    plane.route("/v1/access/full-tunnel", FakeReply::json(notReady.dump()));
    answerConfiguration(notReady);

    // Each second of the wait once both the check and the wait sleep, then
    // the check's own seconds to the attempt's end.
    model->runConnectionDiagnostic();
    ASSERT_TRUE(until([&] { return model->connectionDiagnosticRunning(); }));
    ASSERT_TRUE(advanceSleepsUntil(
        [&] { return model->errorValue().toStdString() == ConnectionTexts::serversUpdating; }, 1.0, 15, 2));
    ASSERT_TRUE(advanceSleepsUntil([&] { return !model->connectionDiagnosticRunning(); }, 1.0, 75));
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, "connection_failed");
    EXPECT_DOUBLE_EQ(duration(sent[0]), 90);
    // The status word while no progress shows, then the progress line, then
    // the same with the pipeline's error (its progress stays up with it).
    const std::string off(ConnectionTexts::statusOff);
    const std::string waiting(ConnectionTexts::progressWaitingForServers);
    EXPECT_EQ(progressLines(sent[0]), (std::vector<std::string>{off + " ", waiting + " ",
                                                                waiting + " " + std::string(ConnectionTexts::serversUpdating)}));
    // Delivered: the error goes, the chat opens.
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(support->presented());
}

TEST_F(VPNModelDiagnosticTest, AConnectionAtSecondThirtyEndsTheAttemptAtTheNextPoll) {
    test::ProviderScript held;
    held.start.reset();
    ferrowin->providers().setScript(held);
    model->runConnectionDiagnostic();
    ASSERT_TRUE(until([&] { return model->connectionDiagnosticRunning() && provider() && !model->startTask(); }));
    advance(29.5, 0.5);
    provider()->completeStart();
    ASSERT_TRUE(until([&] { return model->connected(); }));
    ASSERT_TRUE(advanceUntil([&] { return !model->connectionDiagnosticRunning(); }));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, "connected");
    EXPECT_DOUBLE_EQ(duration(sent[0]), 35);
}

TEST_F(VPNModelDiagnosticTest, ARefusedAccessEndsTheAttemptWithoutTheChat) {
    plane.route("/v1/access/full-tunnel", FakeReply::json(R"({"error":"нет доступа"})", 401));
    runCheck();
    EXPECT_EQ(model->accessRejections(), 1);
    EXPECT_TRUE(model->accessRequired());
    EXPECT_EQ(model->errorValue().toStdString(), ConnectionTexts::accessRequired);
    EXPECT_FALSE(support->presented());
    // The refusal stops the attempt, and the status change that follows may
    // start the regular upload of the closed report before the check's own:
    // then that one sends it, and the check's returns at once.
    ASSERT_TRUE(until([&] { return !uploads().empty(); }));
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, "access_required");
    EXPECT_LE(duration(sent[0]), 2);
}

TEST_F(VPNModelDiagnosticTest, AnUndeliveredReportIsKeptAndTheChatOpensAllTheSame) {
    connectAndWait();
    plane.route(uploadPath, FakeReply::json(R"({"error":"later"})", 503));
    runCheck();
    EXPECT_EQ(model->errorValue().toStdString(), ConnectionTexts::diagnosticReportKept);
    EXPECT_TRUE(support->presented());
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->report.result, "connected");
}

TEST_F(VPNModelDiagnosticTest, ACheckThatCannotStartChangesNothingElse) {
    // A refusal made the access required; the check clears that, then finds
    // a report of the same owner still waiting.
    plane.route("/v1/access/full-tunnel", FakeReply::json(R"({"error":"нет доступа"})", 401));
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return model->accessRequired() && !model->startTask(); }));
    services->report()->begin("tok-1", "full");
    const auto waiting = pending();

    model->runConnectionDiagnostic();
    ASSERT_TRUE(until([&] { return model->errorValue().toStdString() == Report::reportBusyText; }));
    EXPECT_FALSE(model->accessRequired());
    EXPECT_FALSE(model->connectionDiagnosticRunning());
    EXPECT_FALSE(support->presented());
    EXPECT_EQ(pending(), waiting);
    EXPECT_TRUE(uploads().empty());

    // Without access only the sign-in is asked for.
    store.remove(SharedSecureStore::Account::active);
    makeModel();
    run(model->loadSavedState());
    model->runConnectionDiagnostic();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model->needsActivation());
    EXPECT_FALSE(model->connectionDiagnosticRunning());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(pending(), waiting);
}

}  // namespace
}  // namespace qm
