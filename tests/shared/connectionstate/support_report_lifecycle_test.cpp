/*
 * Follows one support report from `begin` through `finish` to the status text shown to its owner.
 * `begin` stores a waiting report and its marker and clears both journals; `finish` merges the
 * journals that carry the report's id into the waiting report, closes it and removes marker and
 * journals. The items are tied together by that id and live in a store under a temporary
 * directory, so the tests can also write them by hand or block them. The clock is virtual and
 * moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/secure_file_store.hpp"
#include "platform/system/host_info.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

namespace Report = SupportConnectionReport;
using Report::Event;
using Report::Journal;
using Report::Marker;
using Report::Pending;
using Account = SharedSecureStore::Account;

class SupportReportLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessIdentity identity = test::identityUnder(dir.path());
        identity.infoKeys[std::string(InfoKey::shortVersion)] = "2.4";
        identity.infoKeys[std::string(InfoKey::buildVersion)] = "117";
        store = test::sharedStoreOf(identity);
        report = std::make_shared<SupportReport>(store, time, SupportReport::versionOf(identity));
    }

    std::optional<Pending> pending() { return store.load<Pending>(Account::supportDiagnosticPending); }
    std::optional<Marker> marker() { return store.load<Marker>(Account::supportDiagnosticMarker); }
    bool stored(Account account) { return store.loadData(account).has_value(); }
    void storeJournal(Account account, const std::string& id, std::vector<Event> events) {
        store.save(Journal{id, std::move(events)}, account);
    }
    static Event event(const std::string& at, const std::string& stage) { return Event{at, stage, "", "", ""}; }
    // Makes the account's item unwritable (and unreadable): a folder in its place.
    void breakItem(Account account) { std::filesystem::create_directories(items.itemPath(store.query(account))); }
    // Returns a text even when nothing is thrown, so a `begin` that wrongly succeeds shows up as a
    // mismatch. Only `Error` is caught; another exception leaves the helper and fails the test.
    static std::string busyText(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error.text();
        }
        return "(no error)";
    }

    test::TempDir dir;
    // Opened on the same directory as `store`, to find the path behind an item. Its initializer
    // reads `dir`, so it must stay declared after it.
    SecureFileStore items{test::identityUnder(dir.path()).places.keychainDirectory};
    SharedSecureStore store;
    // The fraction .75 makes the tests notice where time is cut to whole seconds: `startedAt`
    // becomes 20:26:40Z while the marker keeps 40.75.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date::fromUnix(1'780'000'000.75));
    std::shared_ptr<SupportReport> report;
};

TEST_F(SupportReportLifecycle, OwnerIsTheHexDigestOfTheToken) {
    // The digests are written out so that a change of hash or letter case fails here. Such a
    // change would part stored reports from their owners, because a report is stored with the
    // digest and not the token.
    EXPECT_EQ(Report::ownerID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Report::ownerID(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SupportReportLifecycle, ReportAndPendingHaveTheirFixedJsonForm) {
    Pending p;
    p.owner = "0a";
    Report::Report& r = p.report;
    r.requestID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    r.platform = "macos";
    r.version = "2.4.117";
    r.os = "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)";
    r.model = "";
    r.network = "unknown";
    r.mode = "full";
    r.startedAt = "2026-05-28T20:26:40Z";
    r.finishedAt = "2026-05-28T20:27:10Z";
    r.result = "connected";
    r.events = {Event{"2026-05-28T20:26:40Z", "begin", "", "", "User requested diagnostics"}};
    // The delimiter `j` is needed because the text itself contains `)"` after `6.1.0`, which would
    // end a plain raw string.
    const std::string report =
        R"j({"requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","platform":"macos","version":"2.4.117",)j"
        R"j("os":"Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)","model":"","network":"unknown","mode":"full",)j"
        R"j("startedAt":"2026-05-28T20:26:40Z","finishedAt":"2026-05-28T20:27:10Z","result":"connected",)j"
        R"j("events":[{"at":"2026-05-28T20:26:40Z","stage":"begin","node":"","transport":"",)j"
        R"j("detail":"User requested diagnostics"}]})j";
    // Text is compared, not parsed values, so key order and the absence of spaces are part of the
    // form. An empty field such as `model` is written as an empty string, not left out.
    EXPECT_EQ(json::encodeText(r), report);
    EXPECT_EQ(json::encodeText(p), R"({"owner":"0a","report":)" + report + "}");
    EXPECT_EQ(json::decodeText<Pending>(json::encodeText(p)), p);
    // Every key is required.
    EXPECT_THROW(json::decodeText<Report::Report>(R"({"requestID":"x"})"), Error);
}

TEST_F(SupportReportLifecycle, BeginStoresAnOpenReportItsMarkerAndClearsJournals) {
    storeJournal(Account::supportDiagnosticApp, "OLD", {event("2026-01-01T00:00:00Z", "old")});
    storeJournal(Account::supportDiagnosticTunnel, "OLD", {event("2026-01-01T00:00:00Z", "old")});

    report->begin("token-a", "smart");

    const auto p = pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->owner, Report::ownerID("token-a"));
    const auto& r = p->report;
    // The id is a 36-character text and equals its own upper-case copy, so it has no lower-case
    // letters.
    EXPECT_EQ(r.requestID.size(), 36u);
    EXPECT_EQ(r.requestID, [&] {
        std::string upper = r.requestID;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }());
    EXPECT_EQ(r.platform, "macos");
    EXPECT_EQ(r.version, "2.4.117");
    EXPECT_EQ(r.os, Report::redact(HostInfo::operatingSystemVersionString()));
    EXPECT_EQ(r.model, Report::hardwareModel());
    EXPECT_EQ(r.network, "unknown");
    EXPECT_EQ(r.mode, "smart");
    EXPECT_EQ(r.startedAt, iso8601::formatWholeSeconds(time->now()));
    EXPECT_TRUE(r.isOpen());
    EXPECT_EQ(r.result, "");
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], (Event{r.startedAt, "begin", "", "", "User requested diagnostics"}));

    // The marker takes the id of the report and the clock's exact time, while `startedAt` above
    // holds whole seconds. `record` later files its journal under this id.
    EXPECT_EQ(marker(), (Marker{r.requestID, time->now()}));
    EXPECT_FALSE(stored(Account::supportDiagnosticApp));
    EXPECT_FALSE(stored(Account::supportDiagnosticTunnel));
}

TEST_F(SupportReportLifecycle, BeginRefusesTheSameOwnerForSevenDaysAndReplacesOthers) {
    report->begin("token-a", "full");
    const auto first = pending();
    const auto firstMarker = marker();

    // The same owner, open or closed, is refused and nothing changes.
    time->advance(100);
    // At 100 seconds the recording window of 90 is over, but the report still waits and blocks its
    // owner.
    EXPECT_EQ(busyText([this] { report->begin("token-a", "full"); }), Report::reportBusyText);
    report->finish("connected");
    const auto closed = pending();
    EXPECT_EQ(busyText([this] { report->begin("token-a", "full"); }), Report::reportBusyText);
    EXPECT_EQ(pending(), closed);
    EXPECT_FALSE(marker());

    // Another owner replaces it.
    report->begin("token-b", "services");
    const auto second = pending();
    EXPECT_EQ(second->owner, Report::ownerID("token-b"));
    EXPECT_NE(second->report.requestID, first->report.requestID);
    EXPECT_EQ(marker()->id, second->report.requestID);
    EXPECT_NE(marker(), firstMarker);

    // Seven days after its start, the same owner may start again.
    time->advance(604'800 - 1);
    // Seven days are 604,800 seconds, counted from the whole-second `startedAt`. The clock's .75
    // remains, so the two attempts come at ages 604,799.75 and 604,800.75.
    EXPECT_EQ(busyText([this] { report->begin("token-b", "full"); }), Report::reportBusyText);
    time->advance(1);
    report->begin("token-b", "full");
    EXPECT_NE(pending()->report.requestID, second->report.requestID);
}

TEST_F(SupportReportLifecycle, BeginJudgesTheStartTimeOfTheWaitingReport) {
    // Stores a closed waiting report with a chosen start, without `begin`. The id `WAITING` tells
    // afterwards whether it was replaced.
    const auto storeWaiting = [&](const std::string& startedAt) {
        Pending waiting;
        waiting.owner = Report::ownerID("token-a");
        waiting.report.requestID = "WAITING";
        waiting.report.startedAt = startedAt;
        waiting.report.finishedAt = startedAt;
        store.save(waiting, Account::supportDiagnosticPending);
    };
    // A start in the future counts as recent.
    storeWaiting(iso8601::formatWholeSeconds(time->now() + 3600));
    // The age here is -3599.25 seconds, which is below seven days.
    EXPECT_EQ(busyText([this] { report->begin("token-a", "full"); }), Report::reportBusyText);
    // A start that is no date does not block.
    storeWaiting("yesterday");
    report->begin("token-a", "full");
    EXPECT_NE(pending()->report.requestID, "WAITING");
    // Nor does a stored report that no longer decodes.
    store.saveData(toBytes(R"({"owner":"x"})"), Account::supportDiagnosticPending);
    report->begin("token-a", "full");
    EXPECT_EQ(pending()->owner, Report::ownerID("token-a"));
}

TEST_F(SupportReportLifecycle, BeginPassesStoreFailuresOnAndNeverLeavesAReportWithoutMarker) {
    storeJournal(Account::supportDiagnosticApp, "OLD", {});
    breakItem(Account::supportDiagnosticPending);
    EXPECT_THROW(report->begin("token-a", "full"), Error);
    // The old journal is still there, so `begin` must not clear journals before the waiting report
    // has been saved. A failed start loses nothing that was recorded.
    EXPECT_TRUE(stored(Account::supportDiagnosticApp));
    std::filesystem::remove_all(items.itemPath(store.query(Account::supportDiagnosticPending)));

    breakItem(Account::supportDiagnosticMarker);
    try {
        report->begin("token-a", "full");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_TRUE(OstaError::isMessage(error));
        EXPECT_TRUE(error.text().starts_with(SharedSecureStore::saveFailedText)) << error.text();
    }
    // A waiting report without a marker would block its owner for seven days, though `record`
    // would find no window and add nothing. So when the marker cannot be saved, no waiting report
    // may stay.
    EXPECT_FALSE(stored(Account::supportDiagnosticPending));
}

TEST_F(SupportReportLifecycle, FinishWithoutAnOpenReportChangesNothing) {
    store.save(Marker{"M", time->now()}, Account::supportDiagnosticMarker);
    storeJournal(Account::supportDiagnosticApp, "M", {event("2026-01-01T00:00:00Z", "a")});
    report->finish("connected");
    EXPECT_FALSE(stored(Account::supportDiagnosticPending));
    EXPECT_TRUE(marker());
    EXPECT_TRUE(stored(Account::supportDiagnosticApp));

    report->begin("token-a", "full");
    report->finish("connected");
    const auto closed = pending();
    // The journal carries the closed report's own id, so only the closed state keeps `late` from
    // being merged. The advanced clock and the other result would show any second closing in the
    // comparison.
    storeJournal(Account::supportDiagnosticApp, closed->report.requestID, {event("2026-01-01T00:00:00Z", "late")});
    store.save(Marker{"M", time->now()}, Account::supportDiagnosticMarker);
    time->advance(10);
    report->finish("connection_failed");
    EXPECT_EQ(pending(), closed);
    EXPECT_TRUE(marker());
    EXPECT_TRUE(stored(Account::supportDiagnosticApp));
}

TEST_F(SupportReportLifecycle, FinishTimeIsClippedToTheWindow) {
    struct Case {
        double after;
        double finishedAfter;
    };
    const Case cases[] = {{30, 30}, {90, 90}, {200, 90}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        // The same owner would be refused within seven days, so the closed report is removed
        // before the next `begin`.
        store.remove(Account::supportDiagnosticPending);
        report->begin("token-a", "full");
        // Measured from the stored whole second, not the clock: after 30 seconds the clock stands
        // at +30.75, written as +30, and after 90 it stands at +90.75, which is clipped to +90.
        const Date started = *iso8601::parse(pending()->report.startedAt);
        time->advance(c.after);
        report->finish("connected");
        const auto r = pending()->report;
        EXPECT_EQ(r.finishedAt, iso8601::formatWholeSeconds(started + c.finishedAfter));
        EXPECT_EQ(r.result, "connected");
        EXPECT_FALSE(marker());
    }
}

TEST_F(SupportReportLifecycle, FinishMergesSortsAndClipsTheJournals) {
    report->begin("token-a", "full");
    const std::string id = pending()->report.requestID;
    const std::string begun = pending()->report.startedAt;
    // Times of the same second sort by text; equal ones keep report, app,
    // tunnel order. The journal of another report adds nothing.
    storeJournal(Account::supportDiagnosticApp, id,
                 {event("2026-06-01T10:00:05Z", "app_late"), event("2026-06-01T10:00:02Z", "app_same")});
    storeJournal(Account::supportDiagnosticTunnel, id,
                 {event("2026-06-01T10:00:02Z", "tunnel_same"), event("2026-06-01T10:00:01Z", "tunnel_first")});
    report->finish("failed at https://api.example.com/x with Bearer abc");
    auto r = pending()->report;
    std::vector<std::string> stages;
    for (const auto& e : r.events) stages.push_back(e.stage);
    // The report's own "begin" event (at the virtual time, 2026-05-28) sorts first.
    ASSERT_LT(begun, "2026-06-01");
    // The app's journal was stored out of order, and both `:02` events have equal times, so the
    // sort has to be stable for `app_same` to come first.
    EXPECT_EQ(stages, (std::vector<std::string>{"begin", "tunnel_first", "app_same", "tunnel_same", "app_late"}));
    EXPECT_EQ(r.result, "failed at [скрыто] with [скрыто]");
    EXPECT_FALSE(marker());
    EXPECT_FALSE(stored(Account::supportDiagnosticApp));
    EXPECT_FALSE(stored(Account::supportDiagnosticTunnel));

    // 300 events are cut to the 256 oldest; a journal of another id counts for nothing.
    store.remove(Account::supportDiagnosticPending);
    report->begin("token-a", "full");
    const std::string next = pending()->report.requestID;
    std::vector<Event> app;
    std::vector<Event> tunnel;
    // App events take the even seconds and tunnel events the odd ones, so they alternate after the
    // merge: app event i lands at index 2i + 1, and index 255 is a127. `record` stops at 120
    // events per journal, which with `begin` gives 241 at most; 150 are written directly to pass
    // the limit of 256.
    for (int i = 0; i < 150; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2026-06-02T10:%02d:%02dZ", (2 * i) / 60, (2 * i) % 60);
        app.push_back(event(at, "a" + std::to_string(i)));
        std::snprintf(at, sizeof at, "2026-06-02T10:%02d:%02dZ", (2 * i + 1) / 60, (2 * i + 1) % 60);
        tunnel.push_back(event(at, "t" + std::to_string(i)));
    }
    storeJournal(Account::supportDiagnosticApp, next, app);
    storeJournal(Account::supportDiagnosticTunnel, next, tunnel);
    report->finish("connected");
    r = pending()->report;
    ASSERT_EQ(r.events.size(), 256u);
    EXPECT_EQ(r.events[0].stage, "begin");
    EXPECT_EQ(r.events[1].stage, "a0");
    EXPECT_EQ(r.events[255].stage, "a127");  // begin + 255 of the 300, oldest first

    store.remove(Account::supportDiagnosticPending);
    report->begin("token-a", "full");
    storeJournal(Account::supportDiagnosticApp, "SOMEONE-ELSE", app);
    report->finish("connected");
    // Only `begin` is left: the 150 events under another id are not merged.
    EXPECT_EQ(pending()->report.events.size(), 1u);
}

TEST_F(SupportReportLifecycle, PendingStatusTextIsForTheSignedInOwnerOnly) {
    EXPECT_FALSE(Report::pendingStatusText(store));
    report->begin("token-a", "full");
    // No stored device access: nothing is shown, though a report waits.
    EXPECT_FALSE(Report::pendingStatusText(store));

    DeviceAccess access;
    access.token = "token-a";
    // The token is stored as the active access; `pendingStatusText` has to digest it to compare it
    // with the waiting report's owner.
    store.save(access, Account::active);
    EXPECT_EQ(Report::pendingStatusText(store), "Идёт проверка подключения…");
    report->finish("connected");
    EXPECT_EQ(Report::pendingStatusText(store), "Отчёт сохранён. Отправим его в поддержку, когда появится связь.");

    access.token = "token-b";
    store.save(access, Account::active);
    EXPECT_FALSE(Report::pendingStatusText(store));
}

}  // namespace
}  // namespace qm
