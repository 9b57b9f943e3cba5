/*
 * Checks how text is redacted and cut for a support report, and how diagnostic events are
 * collected in a journal. The fixture builds a shared store for one process role, writes the
 * marker that opens the recording window, and reads back the journal that `record` fills. `record`
 * needs the marker first: it compares the marker's time with the virtual clock and files events
 * under the marker's id.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/text/characters.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

namespace Report = SupportConnectionReport;
using Account = SharedSecureStore::Account;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(SupportConnectionReportRedact, HidesSecretsThenCuts) {
    const std::string h = std::string(Report::hiddenText);
    // 19 pairs and one letter make 39 characters and stay; 20 pairs make 40 and are hidden. The
    // `Zz/+=_-9` case below is 8 characters five times, so 40 again.
    const std::string run39 = repeat("a1", 19) + "b";
    const std::string run40 = repeat("a1", 20);
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"auth Bearer abc.def-ghi done", "auth " + h + " done"},
        {"BEARER\tTOKEN123", h},
        {"bearer  x", h},
        {"bearer", "bearer"},
        {"see https://api.example.com/v1?token=1 now", "see " + h + " now"},
        {"plain http://10.0.0.1:8080/x", "plain " + h},
        {"ftp://example.com stays", "ftp://example.com stays"},
        {"write to Cat.Owner+vpn@mail.example.org today", "write to " + h + " today"},
        {"USER@EXAMPLE.COM", h},
        {"not@an-address", "not@an-address"},
        {run39, run39},
        {run40, h},
        {"key: " + repeat("Zz/+=_-9", 5) + " end", "key: " + h + " end"},
        // Alternatives are tried in order at each position; matches do not overlap.
        {"bearer https://x.example", h},
        {"a https://one https://two", "a " + h + " " + h},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Report::redact(c.input), c.expected);
    }
}

TEST(SupportConnectionReportRedact, CutsToUserPerceivedCharactersAfterRedacting) {
    EXPECT_EQ(Report::redact(repeat("ж", 300)), repeat("ж", 220));

    // A letter with a combining accent is one character.
    const std::string accented = repeat("е\xCC\x81", 230);
    // The text holds 460 code points, so a cut that counted them would keep 110 letters instead of
    // 220.
    const std::string cut = Report::redact(accented);
    EXPECT_EQ(characterCount(cut), 220u);
    EXPECT_EQ(cut, repeat("е\xCC\x81", 220));

    // 230 characters ending in an address: no part of it survives the cut.
    const std::string text = repeat("ж", 200) + " https://" + std::string(21, 'h');
    ASSERT_EQ(characterCount(text), 230u);
    EXPECT_EQ(Report::redact(text), repeat("ж", 200) + " " + std::string(Report::hiddenText));

    // A byte that is no UTF-8 cannot split a token in two.
    const std::string redacted = Report::redact("Bearer abc\xFF" "def");
    // The literal is split because `\xFF` would otherwise take `def` as further hex digits. A
    // token ended by the bad byte would leave `def` readable.
    EXPECT_EQ(redacted, std::string(Report::hiddenText));
}

class SupportConnectionReportTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // The tunnel's runtime value store, for the tunnel role.
    std::shared_ptr<RuntimeValueStore> tunnel = std::make_shared<RuntimeValueStore>();
    SharedSecureStore store;
    // The program's report over `store`.
    std::shared_ptr<SupportReport> report;

    void SetUp() override {
        useRole(ProcessRole::app);
    }

    // Rebuilds store and report together, because the report works over the store of its role.
    // Without the group key the identity has no shared access group.
    void useRole(ProcessRole role, bool withGroup = true) {
        ProcessIdentity identity = test::identityUnder(dir.path(), role);
        if (!withGroup) identity.infoKeys.erase(std::string(InfoKey::keychainGroup));
        // The other roles get null here, even the browser handler, which also journals under the
        // tunnel account.
        store = SharedSecureStore(identity, SecureFileStore(identity.places.keychainDirectory),
                                  role == ProcessRole::tunnel ? tunnel : nullptr);
        report = std::make_shared<SupportReport>(store, time);
    }
    void openWindow(const std::string& id, double secondsAgo) {
        store.save(Report::Marker{id, time->now() - secondsAgo}, Account::supportDiagnosticMarker);
    }
    std::vector<Report::Event> events(Account account = Account::supportDiagnosticApp) {
        auto journal = store.load<Report::Journal>(account);
        return journal ? journal->events : std::vector<Report::Event>{};
    }
};

TEST_F(SupportConnectionReportTest, RecordsOnlyInsideTheWindow) {
    report->record("api_start", "n", "t", "d");
    EXPECT_FALSE(store.load<Report::Journal>(Account::supportDiagnosticApp));

    struct Case {
        double secondsAgo;
        bool recorded;
    };
    // The window includes its end: 90 seconds after the start still records, 90.5 does not. A
    // start one hour ahead of the clock records too.
    for (const Case c : {Case{90.5, false}, Case{90, true}, Case{0, true}, Case{-3600, true}}) {
        SCOPED_TRACE(c.secondsAgo);
        // The cases share the id `R`, so an event left from the case before would be counted
        // again.
        store.remove(Account::supportDiagnosticApp);
        openWindow("R", c.secondsAgo);
        report->record("api_start", "", "", "operation=v1/access/config");
        EXPECT_EQ(events().size(), c.recorded ? 1u : 0u);
    }
}

TEST_F(SupportConnectionReportTest, EventCarriesTheTimeAndRedactedFields) {
    time->setNow(*iso8601::parse("2026-03-01T08:15:30.750Z"));
    openWindow("7F3A", 10);
    // The bearer match ends at the space after `secret`, so the error code stays readable. The 750
    // milliseconds are dropped, not rounded up.
    report->record("api_failure", "user@example.com", "tls", "Bearer secret code=-1001");
    const auto journal = store.load<Report::Journal>(Account::supportDiagnosticApp);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->id, "7F3A");
    const Report::Event expected{"2026-03-01T08:15:30Z", "api_failure", "[скрыто]", "tls", "[скрыто] code=-1001"};
    ASSERT_EQ(journal->events.size(), 1u);
    EXPECT_EQ(journal->events[0], expected);
}

TEST_F(SupportConnectionReportTest, JournalStopsAt120EventsAndStartsAfreshForANewReport) {
    openWindow("first", 1);
    // Events 0 to 120 are offered and 119 is the last one kept, so a full journal refuses new
    // events instead of dropping old ones.
    for (int i = 0; i < 121; ++i) report->record("step", "", "", std::to_string(i));
    auto stored = events();
    ASSERT_EQ(stored.size(), 120u);
    EXPECT_EQ(stored.back().detail, "119");

    openWindow("second", 1);
    report->record("begin", "", "", "");
    const auto journal = store.load<Report::Journal>(Account::supportDiagnosticApp);
    EXPECT_EQ(journal->id, "second");
    EXPECT_EQ(journal->events.size(), 1u);
}

TEST_F(SupportConnectionReportTest, JournalAccountFollowsTheProcessRole) {
    struct Case {
        ProcessRole role;
        Account account;
    };
    for (const Case c : {Case{ProcessRole::app, Account::supportDiagnosticApp},
                         Case{ProcessRole::tunnel, Account::supportDiagnosticTunnel},
                         Case{ProcessRole::browserHandler, Account::supportDiagnosticTunnel}}) {
        useRole(c.role);
        EXPECT_EQ(Report::journalAccount(store), c.account);
        // The roles share the id `R`, yet each finds one event: the browser handler has the
        // tunnel's account but not its runtime value store, so it does not see what the tunnel
        // role recorded just before.
        openWindow("R", 5);
        report->record("x", "", "", "");
        EXPECT_EQ(events(c.account).size(), 1u);
    }
    // In the tunnel the journal lives in the runtime value store.
    useRole(ProcessRole::tunnel);
    openWindow("R", 5);
    report->record("x", "", "", "");
    EXPECT_TRUE(tunnel->value("support-diagnostic-tunnel"));
}

TEST_F(SupportConnectionReportTest, StoreFailuresAreSilent) {
    openWindow("R", 5);
    // A journal that does not decode is replaced, not an error.
    store.saveData(toBytes("{\"id\":3}"), Account::supportDiagnosticApp);
    report->record("x", "", "", "");
    EXPECT_EQ(events().size(), 1u);
    // Without the shared store's access group nothing can be read or written.
    useRole(ProcessRole::app, false);
    EXPECT_NO_THROW(report->record("x", "", "", ""));
}

TEST_F(SupportConnectionReportTest, ConcurrentRecordsLoseNothing) {
    openWindow("R", 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 10; ++i) report->record("step", std::to_string(t), "", std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    // 8 threads of 10 events make 80, below the limit of 120, so a lower count means that one call
    // overwrote the journal another had just extended.
    EXPECT_EQ(events().size(), 80u);
}

TEST_F(SupportConnectionReportTest, ConcurrentRecordsInTheTunnelTakeTheStoreLockInsideTheReportLock) {
    useRole(ProcessRole::tunnel);
    openWindow("R", 1);
    // Other users of the value store run between the events; with the
    // opposite lock order somewhere this would deadlock.
    std::atomic<bool> done{false};
    // Reads another key, so it competes for the value store without touching the journal. `done`
    // must be set before `reader.join()`, which would otherwise wait for ever.
    std::thread reader([&] {
        while (!done) (void)tunnel->value("browser-tunnel-state");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 25; ++i) report->record("step", "", "", "");
        });
    }
    for (auto& thread : threads) thread.join();
    done = true;
    reader.join();
    EXPECT_EQ(events(Account::supportDiagnosticTunnel).size(), 100u);
}

}  // namespace
}  // namespace qm
