/*
 * Sends the waiting report to a fake control plane and checks when it is kept, sent or dropped.
 * `submitPending` checks the owner and age of the report, closes an open one whose window is over,
 * uploads it and deletes it once the server accepts. The stored report can be replaced while such
 * a call runs, so the later tests open a newer one in the middle and expect it to survive.
 * Base-class members supply the store, clock, requests and server.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

namespace Report = SupportConnectionReport;
using Report::Pending;
using Account = SharedSecureStore::Account;
using test::FakeReply;

const std::string path = "/v1/access/cats/support/diagnostics";

// The app uploading its pending report to a fake control plane over HTTPS,
// with the report's clock and the requests' timers in virtual time.
class SupportReportUpload : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    // `plane` belongs to a base class, so it exists before `a` is initialised. The control data
    // naming the pinned listener is written before the requests that are to reach it are set up.
    SupportReportUpload() : a(plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}))) {
        writeControl({pinned(a)});
        setUpRequests();
        report = std::make_shared<SupportReport>(store, time);
    }

    bool submit(const std::string& token) {
        return test::runCoroutine(runtime.executor(), report->submitPending(requests, token));
    }
    std::future<bool> submitLater(const std::string& token) {
        return test::spawnFuture(runtime.executor(), report->submitPending(requests, token));
    }
    std::optional<Pending> pending() { return store.load<Pending>(Account::supportDiagnosticPending); }
    // A report of `token`, closed `seconds` after it began.
    Pending closedReport(const std::string& token, double seconds = 30) {
        // `begin` refuses the same owner for seven days, so a test can use this again for one
        // token only after the earlier report has gone or expired.
        report->begin(token, "full");
        time->advance(seconds);
        report->finish("connected");
        return *pending();
    }
    std::size_t uploads() const { return plane.requests(path).size(); }
    // Gives the report a clock that opens a report of "token-b" the next time it is read.
    void anotherAccountBeginsAtTheNextClockReading();

    test::FakeControlPlane::Listener& a;
    // The app's report, on the test's clock.
    std::shared_ptr<SupportReport> report;
};

TEST_F(SupportReportUpload, UploadsTheClosedReportAndDeletesIt) {
    plane.route(path, FakeReply::json(R"({"ok":true})"));
    const Pending waiting = closedReport("token-a");

    EXPECT_TRUE(submit("token-a"));

    const auto sent = plane.requests(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-a");
    // Only the report is sent; the owner digest around it stays local.
    EXPECT_EQ(sent[0].body, json::encodeText(waiting.report));
    EXPECT_FALSE(pending());
    // Nothing is left to send.
    EXPECT_FALSE(submit("token-a"));
    EXPECT_EQ(uploads(), 1u);
}

TEST_F(SupportReportUpload, AnOpenReportIsClosedOnceItsWindowIsOverAndSentInTheSameCall) {
    plane.route(path, FakeReply::json(R"({"ok":true})"));
    report->begin("token-a", "reserve");
    const Date started = *pending()->report.startDate();

    time->advance(60);
    EXPECT_FALSE(submit("token-a"));
    EXPECT_TRUE(pending()->report.isOpen());
    EXPECT_EQ(uploads(), 0u);

    time->advance(35);
    // The clock is at 95 seconds, but the report is closed at 90, the end of its window, with a
    // result of its own because `finish` was never called.
    EXPECT_TRUE(submit("token-a"));
    const auto sent = json::decodeText<Report::Report>(plane.requests(path).at(0).body);
    EXPECT_EQ(sent.result, "timeout_or_interrupted");
    EXPECT_EQ(sent.finishedAt, iso8601::formatWholeSeconds(started + 90));
    EXPECT_EQ(sent.mode, "reserve");
    EXPECT_FALSE(pending());
}

TEST_F(SupportReportUpload, OnlyTheOwnerUploadsAndOnlyAcceptanceDeletes) {
    const Pending waiting = closedReport("token-a");

    EXPECT_FALSE(submit("token-b"));
    EXPECT_EQ(uploads(), 0u);
    EXPECT_EQ(pending(), waiting);

    struct Case {
        const char* name;
        FakeReply reply;
    };
    const Case refusals[] = {
        {"not accepted", FakeReply::json(R"({"ok":false})")},
        {"rejected", FakeReply::json(R"({"error":"Слишком часто"})", 429)},
        {"server error", FakeReply::json("{}", 500)},
        {"answer without ok", FakeReply::json("{}")},
    };
    std::size_t sent = 0;
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        plane.route(path, c.reply);
        EXPECT_FALSE(submit("token-a"));
        // Each call sends exactly one request, so a refusal is not retried within the call, and
        // the unchanged report is there for the next one.
        EXPECT_EQ(uploads(), ++sent);
        EXPECT_EQ(pending(), waiting);
    }

    plane.route(path, FakeReply::json(R"({"ok":true})"));
    EXPECT_TRUE(submit("token-a"));
    EXPECT_FALSE(pending());
}

TEST_F(SupportReportUpload, AReportIsDroppedSevenDaysAfterItsStart) {
    plane.route(path, FakeReply::json(R"({"ok":false})"));
    closedReport("token-a", 30);
    // `closedReport` already used 30 seconds, so the age is 604,799 here and the report is still
    // tried. One second later it is dropped without a request.
    time->advance(604'800 - 30 - 1);
    EXPECT_FALSE(submit("token-a"));
    EXPECT_EQ(uploads(), 1u);
    EXPECT_TRUE(pending());

    time->advance(1);
    EXPECT_FALSE(submit("token-a"));
    EXPECT_EQ(uploads(), 1u);
    EXPECT_FALSE(pending());

    // So is one whose start is no date.
    Pending odd = closedReport("token-a");
    // The space in place of `T` and the absence of `Z` make the text no valid start, so its age
    // cannot be told.
    odd.report.startedAt = "2026-05-28 10:00:00";
    store.save(odd, Account::supportDiagnosticPending);
    EXPECT_FALSE(submit("token-a"));
    EXPECT_EQ(uploads(), 1u);
    EXPECT_FALSE(pending());
}

TEST_F(SupportReportUpload, ASecondCallWhileUploadingReturnsAtOnce) {
    auto gate = std::make_shared<test::Gate>();
    plane.route(path, FakeReply::json(R"({"ok":true})").after(gate));
    closedReport("token-a");

    auto first = submitLater("token-a");
    // Waits until the server has the request; the gate holds the answer back, so the second call
    // surely meets an upload in progress.
    ASSERT_TRUE(test::waitUntil([&] { return uploads() == 1; }));
    EXPECT_FALSE(submit("token-a"));
    gate->open();
    EXPECT_TRUE(test::awaitFuture(first));
    EXPECT_EQ(uploads(), 1u);
}

TEST_F(SupportReportUpload, ANewerReportOpenedDuringTheUploadIsKept) {
    auto gate = std::make_shared<test::Gate>();
    plane.route(path, FakeReply::json(R"({"ok":true})").after(gate));
    closedReport("token-a");

    auto upload = submitLater("token-a");
    ASSERT_TRUE(test::waitUntil([&] { return uploads() == 1; }));
    // Another account signs in and starts its own check meanwhile.
    report->begin("token-b", "smart");
    const Pending newer = *pending();
    gate->open();

    // The old report was accepted, hence true, but the waiting item is now another one. Deletion
    // has to check that the stored report is the one sent, or it would remove token-b's open
    // report.
    EXPECT_TRUE(test::awaitFuture(upload));
    EXPECT_EQ(pending(), newer);
    EXPECT_EQ(store.load<Report::Marker>(Account::supportDiagnosticMarker)->id, newer.report.requestID);
}

// The test's virtual clock, which runs `hook` once, at the next reading of
// the wall time: a moment inside a step that reads the clock.
class HookedClock : public Clock {
public:
    explicit HookedClock(std::shared_ptr<VirtualTime> time) : time_(std::move(time)) {}
    Date now() const override {
        // The hook is taken out before it runs, because `begin` inside it reads this clock too and
        // would otherwise call it again without end. The time is read after the hook.
        if (auto hook = std::exchange(hook_, nullptr)) hook();
        return time_->now();
    }
    double uptime() const override { return time_->uptime(); }
    double continuousTime() const override { return time_->continuousTime(); }
    // Mutable because `now` is const but has to clear it.
    mutable std::function<void()> hook_;

private:
    std::shared_ptr<VirtualTime> time_;
};

void SupportReportUpload::anotherAccountBeginsAtTheNextClockReading() {
    auto clock = std::make_shared<HookedClock>(time);
    report = std::make_shared<SupportReport>(store, clock);
    // The hook is set last, after the report exists on the new clock. It calls `begin` on the same
    // object while `submitPending` is still running.
    clock->hook_ = [this] { report->begin("token-b", "smart"); };
}

TEST_F(SupportReportUpload, DroppingAnExpiredReportKeepsANewerOneOpenedMeanwhile) {
    closedReport("token-a");
    time->advance(604'800);
    // Another account starts its check just as the old report is judged.
    anotherAccountBeginsAtTheNextClockReading();

    // The token-a report is more than seven days old when judged, but the hook has replaced it by
    // then. Dropping must therefore check that the stored report is still the one judged.
    EXPECT_FALSE(submit("token-a"));
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->owner, Report::ownerID("token-b"));
    EXPECT_TRUE(pending()->report.isOpen());
    EXPECT_EQ(uploads(), 0u);
}

TEST_F(SupportReportUpload, ClosingAnAbandonedReportLeavesANewerOneOpenedMeanwhileOpen) {
    report->begin("token-a", "full");
    time->advance(90);
    // Another account starts its check just as the abandoned report is judged.
    anotherAccountBeginsAtTheNextClockReading();

    // With 90 seconds gone the abandoned report is judged for closing. Closing whatever is stored
    // at that point would end token-b's check and remove its marker.
    EXPECT_FALSE(submit("token-a"));
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->owner, Report::ownerID("token-b"));
    EXPECT_TRUE(pending()->report.isOpen());
    const auto marker = store.load<Report::Marker>(Account::supportDiagnosticMarker);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->id, pending()->report.requestID);
    EXPECT_EQ(uploads(), 0u);
}

}  // namespace
}  // namespace qm
