/*
 * Plays both ends of the exchange between app and tunnel. The app builds settings from its store
 * with currentSettings; the tunnel decodes them with acceptSettings and takes them in with
 * applySettings. On the way back makeReply gathers progress text, browser state and journal, and
 * applyReply saves the accepted parts in the app's store. The tunnel's values live in one
 * FerrowinRuntime, the app's in files under a temporary home. The marker ties the two sides
 * together: a journal survives only while it belongs to the marker's report.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Account = SharedSecureStore::Account;
using SupportConnectionReport::Event;
using SupportConnectionReport::Journal;
using SupportConnectionReport::Marker;

// The same group goes into each identity and into the key of the consent item. If the two
// differed, the item would be filed where the diagnostics service does not look.
const char* const group = "QMTEAM0001.com.quillmere.shared";

// One process plays the app and the tunnel in turn, each with its own
// store and diagnostics service over one home; the tunnel's runtime state is
// this fixture's.
class RuntimeExchange : public ::testing::Test {
protected:
    // Both services share the home but get different files, so a purge on the tunnel's side is
    // seen on the tunnel's own file. Only the tunnel's service is handed the runtime state. The
    // role is chosen last because useRole picks from the two services built here.
    void SetUp() override {
        appDiagnostics =
            test::diagnosticsFor(runtime, dir.path() / "app-diagnostics.json", identityOf(ProcessRole::app));
        tunnelDiagnostics = test::diagnosticsFor(runtime, dir.path() / "connection-diagnostics-v1.json",
                                                 identityOf(ProcessRole::tunnel), tunnel);
        useRole(ProcessRole::app);
    }

    ProcessIdentity identityOf(ProcessRole role) const {
        ProcessIdentity identity;
        identity.role = role;
        identity.places = Places::under(dir.path());
        identity.infoKeys[std::string(InfoKey::keychainGroup)] = group;
        return identity;
    }
    // Replaces the store and switches the diagnostics service; a test must call it again whenever
    // the other side acts. The tunnel's store is given the runtime state, the app's gets null.
    // Items already saved to files outlive the switch, since each new store opens the same
    // keychain directory.
    void useRole(ProcessRole role) {
        const auto identity = identityOf(role);
        const bool inTunnel = role == ProcessRole::tunnel;
        store = SharedSecureStore(identity, SecureFileStore(identity.places.keychainDirectory),
                                  inTunnel ? tunnel : nullptr);
        diagnostics = inTunnel ? tunnelDiagnostics : appDiagnostics;
    }
    // Writes the raw text past the typed store, so a test decides the exact consent bytes and can
    // compare them later.
    void storeConsentItem(const std::string& json) {
        SecureFileStore(Places::under(dir.path()).keychainDirectory)
            .save(SecureItemKey{group, "QuillmereOptionalDiagnostics", "consent-v1"}, toBytes(json));
    }
    // Waits until everything queued on the diagnostics service has run.
    void drainDiagnostics() { test::drainQueue(diagnostics->queue()); }

    // Builds distinguishable events: journal("R-1", 3) holds step_0 to step_2, so a test can tell
    // which ones were dropped. detailSize sets how many bytes each event weighs, which is how a
    // test pushes a journal over a size bound.
    static Journal journal(const std::string& id, std::size_t events, std::size_t detailSize = 10) {
        Journal j{id, {}};
        for (std::size_t i = 0; i < events; ++i) {
            j.events.push_back(Event{"2026-03-01T08:00:00Z", "step_" + std::to_string(i), "", "",
                                     std::string(detailSize, 'd')});
        }
        return j;
    }
    // The values are fixed, so two calls encode to the same bytes and can stand for each other in
    // comparisons.
    static BrowserTunnelState browserState() {
        BrowserTunnelState state;
        state.sampledAt = Date{800'000'000};
        state.running = true;
        state.node = "de-1";
        state.mode = "services";
        state.domains = {"example.com"};
        return state;
    }

    test::TempDir dir;
    // Declared ahead of the runtime that takes it, because members are initialized in the order of
    // their declaration.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{1, time};
    std::shared_ptr<FerrowinRuntime> tunnel = std::make_shared<FerrowinRuntime>();
    SharedSecureStore store;
    std::shared_ptr<ConnectionDiagnostics> appDiagnostics;
    std::shared_ptr<ConnectionDiagnostics> tunnelDiagnostics;
    // The diagnostics service of the role played now.
    std::shared_ptr<ConnectionDiagnostics> diagnostics;
};

// Starts from an empty store, where both optional parts are missing and only the kind is encoded.
// After that each part must appear as exact JSON bytes, because the receiver compares the marker
// as bytes and not as a decoded value.
TEST_F(RuntimeExchange, CurrentSettingsCarryConsentAndMarkerAsTheirJson) {
    EXPECT_EQ(json::encodeText(FerrowinRuntime::currentSettings(store, *diagnostics)), R"({"kind":"direct-sync"})");

    storeConsentItem(R"({"enabled":true,"id":"C-1","since":5.5})");
    store.save(Marker{"R-1", Date{2.25}}, Account::supportDiagnosticMarker);
    const auto settings = FerrowinRuntime::currentSettings(store, *diagnostics);
    EXPECT_EQ(settings.consent, toBytes(R"({"enabled":true,"id":"C-1","since":5.5})"));
    EXPECT_EQ(settings.marker, toBytes(R"({"id":"R-1","started":2.25})"));
    // The tunnel tells reports apart by these bytes: they never vary.
    EXPECT_EQ(json::encodeBytes(FerrowinRuntime::currentSettings(store, *diagnostics)), json::encodeBytes(settings));

    // A marker that cannot be read is left out; the consent still goes.
    store.saveData(toBytes("{broken"), Account::supportDiagnosticMarker);
    const auto partial = FerrowinRuntime::currentSettings(store, *diagnostics);
    EXPECT_TRUE(partial.consent);
    EXPECT_FALSE(partial.marker);
}

// The two parts of a reply are judged separately. The browser state is saved if it decodes; the
// journal also needs a stored marker with the same id and at most 120 events. A refused or missing
// part leaves what the store held before.
TEST_F(RuntimeExchange, ApplyReplyKeepsTheJournalOnlyForTheMarkersReport) {
    const Bytes browser = json::encodeBytes(browserState());
    const Journal previous = journal("R-1", 1);
    struct Case {
        const char* name;
        std::optional<Marker> marker;
        std::optional<Bytes> browser;
        std::optional<Bytes> journal;
        bool browserSaved;
        bool journalSaved;
    };
    // Apart from the last row, each refusal has one cause while the other part stays good, so a
    // row also shows that one bad part does not hold back the other. 120 and 121 events sit on
    // either side of the limit.
    const Case cases[] = {
        {"matching journal of 120 events", Marker{"R-1", Date{1}}, browser, json::encodeBytes(journal("R-1", 120)),
         true, true},
        {"121 events", Marker{"R-1", Date{1}}, browser, json::encodeBytes(journal("R-1", 121)), true, false},
        {"another report's journal", Marker{"R-1", Date{1}}, browser, json::encodeBytes(journal("R-2", 3)), true,
         false},
        {"no marker stored", std::nullopt, browser, json::encodeBytes(journal("R-1", 3)), true, false},
        {"undecodable browser part", Marker{"R-1", Date{1}}, toBytes(R"({"running":true})"),
         json::encodeBytes(journal("R-1", 2)), false, true},
        {"undecodable journal", Marker{"R-1", Date{1}}, browser, toBytes("[]"), true, false},
        {"neither part", Marker{"R-1", Date{1}}, std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no browser state and with a one-event journal. Without this reset
        // a value saved by an earlier row would pass for the result of the current one.
        store.remove(Account::browserTunnelState);
        store.save(previous, Account::supportDiagnosticTunnel);
        if (c.marker) {
            store.save(*c.marker, Account::supportDiagnosticMarker);
        } else {
            store.remove(Account::supportDiagnosticMarker);
        }
        FerrowinRuntime::Reply reply;
        reply.progress = "ignored here";
        reply.browser = c.browser;
        reply.journal = c.journal;
        FerrowinRuntime::applyReply(store, reply);

        const auto savedBrowser = store.loadData(Account::browserTunnelState);
        EXPECT_EQ(savedBrowser.has_value(), c.browserSaved);
        if (c.browserSaved) {
            EXPECT_EQ(*savedBrowser, browser);
        }
        // A journal is expected in every case, since a refused one must leave the previous one in
        // place and not delete it.
        const auto savedJournal = store.load<Journal>(Account::supportDiagnosticTunnel);
        ASSERT_TRUE(savedJournal);
        if (c.journalSaved) {
            EXPECT_EQ(json::encodeBytes(*savedJournal), *c.journal);
        } else {
            // The previous journal has a single event, so even the refused journals that carry the
            // same id R-1 cannot be mistaken for it.
            EXPECT_EQ(*savedJournal, previous);
        }
    }
}

// A journal belongs to the marker it was recorded under, so any change of the marker's bytes drops
// it, including a marker that appears or goes away. Equal bytes, or none on both sides, keep it.
TEST_F(RuntimeExchange, ApplySettingsComparesMarkerBytes) {
    useRole(ProcessRole::tunnel);
    const Bytes a = toBytes(R"({"id":"R-1","started":1})");
    // The same marker written differently is another marker: only bytes count.
    const Bytes aRespelled = toBytes(R"({"id":"R-1","started":1.0})");
    const Bytes b = toBytes(R"({"id":"R-2","started":1})");
    struct Case {
        const char* name;
        std::optional<Bytes> stored;
        std::optional<Bytes> received;
        bool journalKept;
    };
    const Case cases[] = {
        {"both absent", std::nullopt, std::nullopt, true},
        {"first marker", std::nullopt, a, false},
        {"marker gone", a, std::nullopt, false},
        {"same bytes", a, a, true},
        {"another report", a, b, false},
        {"same marker, other bytes", a, aRespelled, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both values are set anew because the previous case may have erased the journal. The text
        // "journal" is no real journal, so the outcome rests on the markers alone.
        tunnel->setValue(c.stored, "support-diagnostic-marker");
        tunnel->setValue(toBytes("journal"), "support-diagnostic-tunnel");
        FerrowinRuntime::Settings settings;
        settings.marker = c.received;
        tunnel->applySettings(settings, *diagnostics);
        EXPECT_EQ(tunnel->value("support-diagnostic-tunnel").has_value(), c.journalKept);
        // The received marker replaces the stored one in every case, and an absent one clears it.
        // The next comparison is therefore made against the latest settings.
        EXPECT_EQ(tunnel->value("support-diagnostic-marker"), c.received);
    }
}

// Runs three settings in a row on one service: an enabled consent keeps the pending file, no
// consent removes it, and a consent with enabled false removes it as well. The file has to be
// written again before the third step, since the second deleted it.
TEST_F(RuntimeExchange, ApplySettingsKeepsTheConsentAndPurgesWithoutIt) {
    useRole(ProcessRole::tunnel);
    const auto pendingFile = diagnostics->file();
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before applySettings can look at it.
    const auto writePendingFile = [&] { std::ofstream(pendingFile) << R"({"diagnosticID":"C-1","events":[]})"; };

    FerrowinRuntime::Settings consented;
    consented.consent = toBytes(R"({"enabled":true,"id":"C-1","since":5.5})");
    writePendingFile();
    tunnel->applySettings(consented, *diagnostics);
    // The purge runs on the diagnostics queue. Without the drain, the check that the file still
    // exists could pass simply because the purge had not run yet.
    drainDiagnostics();
    EXPECT_TRUE(std::filesystem::exists(pendingFile));
    {
        // tunnelConsent is read with the runtime's lock held. The inner scope releases it before
        // the diagnostics service is asked for the consent.
        std::lock_guard guard(tunnel->lock());
        EXPECT_EQ(tunnel->tunnelConsent(), consented.consent);
    }
    ASSERT_TRUE(diagnostics->loadConsent());
    EXPECT_EQ(diagnostics->loadConsent()->id, "C-1");

    tunnel->applySettings(FerrowinRuntime::Settings{}, *diagnostics);
    drainDiagnostics();
    EXPECT_FALSE(std::filesystem::exists(pendingFile));
    EXPECT_FALSE(diagnostics->loadConsent());

    FerrowinRuntime::Settings withdrawn;
    withdrawn.consent = toBytes(R"({"enabled":false,"id":"C-2","since":6})");
    writePendingFile();
    tunnel->applySettings(withdrawn, *diagnostics);
    drainDiagnostics();
    EXPECT_FALSE(std::filesystem::exists(pendingFile));
}

// A reply's journal may take at most 24,000 encoded bytes. 120 events with 230 bytes of detail are
// 27,600 bytes before any keys or dates, so the stored journal is well over the bound and events
// must go.
TEST_F(RuntimeExchange, MakeReplyTrimsTheJournalUnderTheBound) {
    useRole(ProcessRole::tunnel);
    const Journal big = journal("R-1", 120, 230);
    const Bytes stored = json::encodeBytes(big);
    // Guards the test itself: with a smaller journal nothing would be trimmed, and the index
    // dropped - 1 below would lie before the first event.
    ASSERT_GT(stored.size(), 30'000u);
    tunnel->setValue(stored, "support-diagnostic-tunnel");

    const auto reply = tunnel->makeReply();
    ASSERT_TRUE(reply.journal);
    EXPECT_LT(reply.journal->size(), 24'001u);
    const auto trimmed = json::decodeBytes<Journal>(*reply.journal);
    EXPECT_EQ(trimmed.id, "R-1");
    ASSERT_FALSE(trimmed.events.empty());
    // The oldest went first, and no more than needed.
    const std::size_t dropped = big.events.size() - trimmed.events.size();
    EXPECT_EQ(trimmed.events.front(), big.events[dropped]);
    // Puts the last dropped event back in front. If 5 were dropped, this copy starts at event 4,
    // and its encoding must exceed the bound, which proves that dropping 4 would not have been
    // enough.
    Journal oneMore{"R-1", {big.events.begin() + static_cast<std::ptrdiff_t>(dropped) - 1, big.events.end()}};
    EXPECT_GE(json::encodeBytes(oneMore).size(), 24'001u);
    // Trimming is for the reply only; the store keeps the whole journal.
    EXPECT_EQ(tunnel->value("support-diagnostic-tunnel"), stored);
}

// Only a journal that decodes and is too large gets rewritten. Everything else is passed on
// without being checked, which leaves it to applyReply to refuse what does not decode.
TEST_F(RuntimeExchange, MakeReplyPassesOtherPartsAsStored) {
    useRole(ProcessRole::tunnel);
    EXPECT_EQ(json::encodeText(tunnel->makeReply()), R"({"progress":""})");

    // A small journal goes as stored, spacing included; one that does not
    // decode goes byte for byte, however large.
    const Bytes spaced = toBytes(R"({ "id": "R-1", "events": [] })");
    tunnel->setValue(spaced, "support-diagnostic-tunnel");
    EXPECT_EQ(tunnel->makeReply().journal, spaced);
    // 30,000 bytes is over the trimming bound, but with no events to decode there is nothing to
    // drop, so the size alone does not hold it back.
    const Bytes garbage(30'000, 'x');
    tunnel->setValue(garbage, "support-diagnostic-tunnel");
    EXPECT_EQ(tunnel->makeReply().journal, garbage);

    const Bytes browser = toBytes("not even JSON");
    tunnel->setValue(browser, "browser-tunnel-state");
    {
        // progressText gives direct access to the shared text, so it is changed under the lock.
        // The guard ends before makeReply, which reads the same text.
        std::lock_guard guard(tunnel->lock());
        tunnel->progressText() = "Проверяем серверы";
    }
    const auto reply = tunnel->makeReply();
    EXPECT_EQ(reply.browser, browser);
    EXPECT_EQ(reply.progress, "Проверяем серверы");
}

// Runs the whole round trip on encoded bytes, as the two processes would, so a mismatch between an
// encoder and its receiver shows up here. The order matters: the marker must reach the tunnel
// before the event is recorded.
TEST_F(RuntimeExchange, TheTunnelsJournalReachesTheAppThroughTheReply) {
    // The app opens a report and sends its settings.
    const Marker marker{"R-9", runtime.clock().now()};
    store.save(marker, Account::supportDiagnosticMarker);
    const Bytes message = json::encodeBytes(FerrowinRuntime::currentSettings(store, *diagnostics));

    // The tunnel takes them, records an event, and answers.
    useRole(ProcessRole::tunnel);
    const auto settings = FerrowinRuntime::acceptSettings(message);
    ASSERT_TRUE(settings);
    // Brings in marker R-9, whose id the journal then carries. An event recorded earlier would be
    // lost, because a new marker drops the journal.
    tunnel->applySettings(*settings, *diagnostics);
    diagnostics->report()->record("tunnel_start", "de-1", "quic", "starting");
    tunnel->setValue(json::encodeBytes(browserState()), "browser-tunnel-state");
    const Bytes answer = json::encodeBytes(tunnel->makeReply());

    // The app keeps the journal for the report and the state for the browsers.
    useRole(ProcessRole::app);
    const auto reply = FerrowinRuntime::acceptReply(answer);
    ASSERT_TRUE(reply);
    // The app's store was built anew by useRole, yet it finds the marker saved at the start in the
    // shared directory. Without that marker the journal would be refused.
    FerrowinRuntime::applyReply(store, *reply);
    const auto journal = store.load<Journal>(Account::supportDiagnosticTunnel);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->id, "R-9");
    ASSERT_EQ(journal->events.size(), 1u);
    EXPECT_EQ(journal->events[0].stage, "tunnel_start");
    EXPECT_EQ(store.load<BrowserTunnelState>(Account::browserTunnelState)->node, "de-1");
}

}  // namespace
}  // namespace qm
