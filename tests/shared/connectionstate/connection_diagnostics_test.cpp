/*
 * Runs the whole diagnostics service against real files in a temporary folder and on a virtual
 * clock. Consent sits in a keychain item, or for the tunnel in memory, and decides whether a
 * recording reaches the pending file. Recordings are handled on the service's queue, so tests must
 * drain it before they look at the file; pending() does that for them. Timers and pauses move only
 * when a test advances the clock.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/store/secure_file_store.hpp"
#include "platform/system/host_info.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "tests/support/test_diagnostics.hpp"

namespace qm {
namespace {

using Diagnostics = ConnectionDiagnostics;
// Part of the key under which consent is stored. The service finds it through the identity's
// OstaKeychainGroup entry, so both must hold the same text.
constexpr const char* group = "QMTEAM0001.com.quillmere.shared";

SecureItemKey consentItem() { return {group, "QuillmereOptionalDiagnostics", "consent-v1"}; }

// One service on virtual time, with every place under a temporary folder.
class DiagnosticsQueue : public ::testing::Test {
protected:
    void SetUp() override { useRole(ProcessRole::app); }

    // Starts the service again as another kind of program. Clearing `withGroup` leaves the
    // keychain group out of the identity.
    void useRole(ProcessRole role, bool withGroup = true) {
        ProcessIdentity next;
        next.role = role;
        // The tunnel and the other roles get separate roots, so neither can find the other's files
        // or keychain items by accident.
        const auto root = temp.path() / (role == ProcessRole::tunnel ? "daemon" : "user");
        next.places = Places::under(root);
        next.places.supportDirectory = root / "support" / "quillmere";
        next.infoKeys = {{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "118"}};
        if (withGroup) next.infoKeys["OstaKeychainGroup"] = group;
        use(std::move(next));
    }
    // A new service (and store) of a program of `next`.
    void use(ProcessIdentity next) {
        // During SetUp there is no earlier service, so there is nothing to drain.
        if (service) drain();  // the old service's queued work ends before the program changes
        identity = std::move(next);
        // Only the tunnel role is given the shared runtime state; with null, the service has to
        // use the keychain folder.
        const auto tunnelState = identity.role == ProcessRole::tunnel ? tunnel : nullptr;
        store = SharedSecureStore(identity, SecureFileStore(identity.places.keychainDirectory), tunnelState);
        service = test::diagnosticsFor(runtime, ConnectionDiagnostics::pendingFileURL(identity.places), identity,
                                       tunnelState);
    }

    // Waits until everything queued so far (and what that queued) has run.
    void drain(int rounds = 3) { test::drainQueue(service->queue(), rounds); }

    // The pending file as it stands once the queue is empty. An empty result means the file does
    // not exist; content that cannot be decoded throws and fails the test.
    std::optional<Diagnostics::Pending> pending() {
        drain();
        std::ifstream in(service->file());
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return json::decodeText<Diagnostics::Pending>(text);
    }

    // Records a "step" event with fixed network, mode, node and transport and without domain or
    // metrics, so that two calls differ only in what the test passes.
    void recordStep(const std::string& code, double duration = 0, std::int64_t count = 1,
                    const std::string& policy = "") {
        service->record("step", "wifi", "smart", duration, "n1", "tls", code, policy, std::nullopt, std::nullopt,
                        count, std::nullopt);
    }

    // Members are destroyed from the last to the first, so the service goes before the runtime,
    // the clock and the folder it works with. `time` must also stay above `runtime`, which is
    // built from it.
    test::TempDir temp;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    // The tunnel's runtime state, for the tunnel role.
    std::shared_ptr<FerrowinRuntime> tunnel = std::make_shared<FerrowinRuntime>();
    ProcessIdentity identity;  // of the program the service belongs to
    SharedSecureStore store;
    std::shared_ptr<ConnectionDiagnostics> service;
};

TEST_F(DiagnosticsQueue, ConsentIsWrittenWithANewIdEveryTime) {
    EXPECT_FALSE(service->loadConsent());
    // Turning it off on a machine that never had the item creates it.
    ASSERT_TRUE(service->setConsent(false));
    auto off = service->loadConsent();
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->since, time->now());

    // Moves the clock so that the second consent has a different `since` from the first.
    time->advance(60);
    ASSERT_TRUE(service->setConsent(true));
    auto on = service->loadConsent();
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->enabled);
    EXPECT_EQ(on->id.size(), 36u);
    // Each write starts a new period with a new id, which lets events of different periods be told
    // apart.
    EXPECT_NE(on->id, off->id);
    EXPECT_EQ(on->since, time->now());
    // The item holds the consent's platform-form JSON.
    auto stored = SecureFileStore(identity.places.keychainDirectory).load(consentItem());
    ASSERT_EQ(stored.status, 0);
    // Read through a separate store, so this checks what is on disk and not a copy held by the
    // service.
    EXPECT_EQ(json::decodeBytes<Diagnostics::Consent>(stored.data), *on);
}

TEST_F(DiagnosticsQueue, UnreadableConsentCountsAsOff) {
    // Hides the fixture's store on purpose: the raw text has to be saved without going through
    // setConsent, which would write a well-formed item.
    SecureFileStore store(identity.places.keychainDirectory);
    const std::pair<const char*, bool> cases[] = {
        {R"({"enabled":true,"id":"A"})", false},             // no "since"
        {R"({"enabled":"yes","id":"A","since":1})", false},  // wrong type
        {"not json", false},
        {R"({"enabled":true,"id":"A","since":1.5})", true},
    };
    for (const auto& [text, on] : cases) {
        ASSERT_EQ(store.save(consentItem(), toBytes(text)), 0);
        // The four texts replace each other under one key, and each load must reflect the newest,
        // so the service may not hold on to an earlier answer.
        EXPECT_EQ(Diagnostics::isOn(service->loadConsent()), on) << text;
    }
}

TEST_F(DiagnosticsQueue, WithoutTheGroupKeyThereIsNoConsent) {
    useRole(ProcessRole::app, false);
    EXPECT_FALSE(service->setConsent(true));
    EXPECT_FALSE(service->loadConsent());
    recordStep("x");
    // The recording is dropped quietly: no error and no file.
    EXPECT_FALSE(pending());
}

TEST_F(DiagnosticsQueue, TheTunnelReadsOnlyItsInMemoryCopy) {
    ASSERT_TRUE(service->setConsent(true));  // the user's item, which the daemon never reads
    const auto userConsent = *service->loadConsent();
    useRole(ProcessRole::tunnel);
    EXPECT_FALSE(service->loadConsent());

    {
        // The service's own threads share this state, so it is changed under its lock. The block
        // ends before the service is called, so a call that takes the same lock cannot block on
        // this thread.
        std::lock_guard lock(tunnel->lock());
        tunnel->tunnelConsent() = json::encodeBytes(userConsent);
    }
    EXPECT_EQ(service->loadConsent(), userConsent);
    recordStep("x");
    auto stored = pending();
    ASSERT_TRUE(stored);
    // The tunnel files its events under the user's consent id although it keeps them in its own
    // folder.
    EXPECT_EQ(stored->diagnosticID, userConsent.id);
    EXPECT_EQ(service->file(), temp.path() / "daemon" / "support" / "quillmere" / "connection-diagnostics-v1.json");

    // A settings message without consent turns it off; the purge deletes the file.
    {
        std::lock_guard lock(tunnel->lock());
        // An empty object lacks the required keys, so it does not decode as consent and counts as
        // none.
        tunnel->tunnelConsent() = toBytes("{}");
    }
    EXPECT_FALSE(service->loadConsent());
    // Losing consent in memory does not touch the disk by itself; the purge is the step that
    // removes the file.
    service->purgeIfNotConsented();
    EXPECT_FALSE(pending());
}


TEST_F(DiagnosticsQueue, EachConsentPeriodKeepsItsOwnEvents) {
    const auto folder = identity.places.supportDirectory;
    ASSERT_FALSE(std::filesystem::exists(folder));  // made by the first store

    ASSERT_TRUE(service->setConsent(true));
    const auto first = *service->loadConsent();
    recordStep("timeout");
    auto stored = pending();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->diagnosticID, first.id);
    // One event was recorded by the test, the other by setConsent(true) itself.
    ASSERT_EQ(stored->events.size(), 2u);
    EXPECT_EQ(stored->events[0].kind, "consent_enabled");
    EXPECT_EQ(stored->events[1].kind, "step");
    // A new file starts with lastSent at the present, not at zero.
    EXPECT_EQ(stored->lastSent, time->now());
    // Written whole and renamed into place: nothing else is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"connection-diagnostics-v1.json"}));

    time->advance(60);
    ASSERT_TRUE(service->setConsent(true));
    const auto second = *service->loadConsent();
    EXPECT_NE(second.id, first.id);
    stored = pending();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->diagnosticID, second.id);
    // Both events of the first period are gone. The file belongs to one diagnosticID, so a new id
    // starts it afresh instead of adding to it.
    ASSERT_EQ(stored->events.size(), 1u);
    EXPECT_EQ(stored->events[0].kind, "consent_enabled");

    ASSERT_TRUE(service->setConsent(false));
    EXPECT_FALSE(pending());
    recordStep("timeout");
    // Switching off deletes the file, and a later recording must not bring it back.
    EXPECT_FALSE(pending());
}

// The support journal gets every recording, consent or not, with the whole policy.
TEST_F(DiagnosticsQueue, TheSupportJournalGetsTheLineEvenWithConsentOff) {
    // The marker is saved before the first recording, which is why the journal already has
    // consent_enabled as its first line.
    store.save(SupportConnectionReport::Marker{"REPORT", time->now()},
               SharedSecureStore::Account::supportDiagnosticMarker);
    ASSERT_TRUE(service->setConsent(true));
    recordStep("before");
    ASSERT_TRUE(pending());
    ASSERT_TRUE(service->setConsent(false));

    std::string policy;
    while (policy.size() < 100) policy += "rule set ";
    // The policy grows by 9 characters at a time to 108, well beyond the 80 that the pending file
    // keeps, so a cut in the journal would show.
    recordStep("user_stop", 1.5, 1, policy);
    EXPECT_FALSE(pending());
    auto journal = store.load<SupportConnectionReport::Journal>(SharedSecureStore::Account::supportDiagnosticApp);
    ASSERT_TRUE(journal);
    // Three lines and not four: switching consent off adds none of its own.
    ASSERT_EQ(journal->events.size(), 3u);  // consent_enabled, before, user_stop
    EXPECT_EQ(journal->events[0].stage, "consent_enabled");
    const auto& line = journal->events[2];
    EXPECT_EQ(line.stage, "step");
    EXPECT_EQ(line.node, "n1");
    EXPECT_EQ(line.transport, "tls");
    // The duration is written in milliseconds, 1.5 s as 1500, and the policy appears in full.
    EXPECT_EQ(line.detail, "network=wifi mode=smart code=user_stop policy=" + policy + " durationMs=1500");
}

TEST_F(DiagnosticsQueue, PurgeWithConsentOnChangesNothing) {
    ASSERT_TRUE(service->setConsent(true));
    const auto before = pending();
    service->purgeIfNotConsented();
    // Compares the whole record, so even a changed lastSent or a renewed event id would fail.
    EXPECT_EQ(pending(), before);
}

TEST_F(DiagnosticsQueue, StoredEventDescribesTheProcessAndCutsThePolicyAndTheDomain) {
    ASSERT_TRUE(service->setConsent(true));
    time->advance(120);  // the consent event no longer merges with anything
    // 79 letters, then "é" written as e + combining acute (one character), then more.
    const std::string policy = std::string(79, 'a') + "e\xCC\x81" + "tail-one";
    // Names that differ only after their 80th character: stored cut, they merge.
    const std::string domain = std::string(76, 'd') + ".cat";
    // The domain begins with 76 + 4 = 80 characters common to both calls. The cut has to come
    // before the comparison with stored events, or the two different endings would keep them
    // apart.
    service->record("step", "wifi", "smart", 2.5, "n1", "tls", "slow", policy, domain + ".example.org", true, 0,
                    std::nullopt);
    service->record("step", "wifi", "smart", 0.5, "n1", "tls", "slow", std::string(79, 'a') + "e\xCC\x81" + "tail-two",
                    domain + ".example.net", false, 250'000, std::nullopt);
    auto stored = pending();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->events.size(), 2u);
    const auto& event = stored->events[1];
    // 80 characters but 82 bytes: the accented letter takes three bytes and must not be split.
    EXPECT_EQ(event.policy, std::string(79, 'a') + "e\xCC\x81");
    EXPECT_EQ(event.count, 100'000);  // 1 (from 0) + 250,000 folded, capped
    // The larger of 2,500 and 500 ms is kept. `covered` below stays true from the first recording,
    // as a repeat does not overwrite it.
    EXPECT_EQ(event.durationMs, 2500);
    EXPECT_EQ(event.covered, true);
    EXPECT_EQ(event.domain, domain);
    EXPECT_EQ(event.at, time->now());
    EXPECT_EQ(event.platform, "macos");
    // The short version and the build number from the identity, joined by a dot.
    EXPECT_EQ(event.version, "2.4.118");
    EXPECT_FALSE(event.os.empty());
    EXPECT_EQ(event.os.find_first_of("()"), std::string::npos);
    EXPECT_EQ(event.model, HostInfo::hardwareModel());
    EXPECT_EQ(event.id.size(), 36u);
}

TEST_F(DiagnosticsQueue, MissingVersionKeysLeaveTheirPartsEmpty) {
    ProcessIdentity unversioned = identity;
    unversioned.infoKeys.erase("CFBundleShortVersionString");
    unversioned.infoKeys.erase("CFBundleVersion");
    // Goes through use() because useRole() would put the version keys back.
    use(unversioned);
    ASSERT_TRUE(service->setConsent(true));
    auto stored = pending();
    ASSERT_TRUE(stored);
    // The dot between the two parts is written even when both are missing.
    EXPECT_EQ(stored->events.at(0).version, ".");
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // Binary mode keeps the byte count exact, which the size cases depend on. The temporary stream
    // closes at the end of the statement, so the content is on disk before the service reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// For comparing files byte by byte without decoding them. A missing file reads as an empty string.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(DiagnosticsQueue, AnUnusablePendingFileIsReplaced) {
    ASSERT_TRUE(service->setConsent(true));
    const auto consent = *service->loadConsent();
    time->advance(120);

    Diagnostics::Pending old;
    old.diagnosticID = consent.id;
    // A date clearly in the past shows later whether the service kept this record or began a new
    // one.
    old.lastSent = time->now() - 5000;
    old.events = pending()->events;
    const std::string valid = json::encodeText(old);
    // Spaces after the JSON leave it valid, so the two size cases differ only in one byte of
    // length. `size` must not be below the length of the valid text, or the subtraction would
    // wrap.
    auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
    auto foreign = old;
    foreign.diagnosticID = "OTHER";

    const struct {
        const char* name;
        std::string content;
        bool kept;
    } cases[] = {
        {"256,000 bytes", padded(256'000), true},
        {"256,001 bytes", padded(256'001), false},
        {"foreign diagnosticID", json::encodeText(foreign), false},
        {"not JSON", "{\"diagnosticID\":", false},
        {"wrong shape", R"({"diagnosticID":"x","events":{},"lastSent":0})", false},
    };
    for (const auto& row : cases) {
        // Each case overwrites the file completely, so no case sees the probe of the one before.
        writeFile(service->file(), row.content);
        recordStep("probe");
        auto stored = pending();
        ASSERT_TRUE(stored) << row.name;
        EXPECT_EQ(stored->diagnosticID, consent.id) << row.name;
        EXPECT_EQ(stored->events.back().code, "probe") << row.name;
        if (row.kept) {
            // A usable file gains the probe and keeps its lastSent. Any other is replaced by one
            // holding just the probe, with lastSent at the present.
            EXPECT_EQ(stored->events.size(), old.events.size() + 1) << row.name;
            EXPECT_EQ(stored->lastSent, old.lastSent) << row.name;
        } else {
            EXPECT_EQ(stored->events.size(), 1u) << row.name;
            EXPECT_EQ(stored->lastSent, time->now()) << row.name;
        }
    }
}

TEST_F(DiagnosticsQueue, AWriteCutShortByACrashLeavesThePendingFileWhole) {
    ASSERT_TRUE(service->setConsent(true));
    recordStep("first");
    const auto before = pending();
    ASSERT_TRUE(before);
    // What a crash between writing and renaming leaves: a torn temporary file
    // beside the pending file, which nothing reads.
    const auto temporary =
        service->file().parent_path() / atomicfile::temporaryName(service->file().filename().string());
    // The text breaks off inside a key, so reading it by mistake would give an error or lose the
    // stored events.
    writeFile(temporary, R"({"diagnosticID":"torn","ev)");
    EXPECT_EQ(pending(), before);

    recordStep("second");
    const auto after = pending();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->events.size(), before->events.size() + 1);
    EXPECT_EQ(after->events.back().code, "second");
    // The next successful store also leaves no trace of the torn file.
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(DiagnosticsQueue, OldEventsLeaveAtTheNextStoreAndAHugeEventLeavesTheFileAlone) {
    ASSERT_TRUE(service->setConsent(true));
    const auto consent = *service->loadConsent();
    Diagnostics::Pending old = *pending();
    old.events[0].at = time->now() - 31 * 86'400.0;
    // The copy is taken after the date was changed, so it needs its own id and date: one event is
    // 31 days old, the other 29, on either side of the 30-day limit.
    old.events.push_back(old.events[0]);
    old.events[1].id = "YOUNGER";
    old.events[1].at = time->now() - 29 * 86'400.0;
    writeFile(service->file(), json::encodeText(old));
    recordStep("probe");
    auto stored = pending();
    // The younger event and the probe. The old one left because a store trims the list; no
    // separate clean-up ran.
    ASSERT_EQ(stored->events.size(), 2u);
    EXPECT_EQ(stored->events[0].id, "YOUNGER");

    const auto before = readFile(service->file());
    // A node of 300,000 bytes is over the 256,000 limit on its own. The store is given up as a
    // whole, and the events already on disk must survive byte for byte.
    service->record("step", "", "", 0, std::string(300'000, 'n'), "", "", "", std::nullopt, std::nullopt, 1,
                    std::nullopt);
    drain();
    EXPECT_EQ(readFile(service->file()), before);
}

TEST_F(DiagnosticsQueue, ResourceSamplesArePacedPerReasonOnTheUptimeClock) {
    ASSERT_TRUE(service->setConsent(true));
    auto samples = [&](const std::string& reason) {
        int n = 0;
        const auto stored = pending();
        // Each comparison adds 0 or 1. Events with metrics are never merged, so the number of
        // entries equals the number of samples taken.
        for (const auto& event : stored->events) n += event.kind == "resource_sample" && event.code == reason;
        return n;
    };
    auto sample = [&](const std::string& reason, bool urgent) {
        service->sampleResources(reason, "wifi", "smart", "n1", "tls", {}, urgent);
        drain();
    };
    sample("app", false);
    EXPECT_EQ(samples("app"), 1);
    time->advance(30);
    // 30 s after the first sample is too soon; at 60 s the next one is taken.
    sample("app", false);
    EXPECT_EQ(samples("app"), 1);
    time->advance(30);
    sample("app", false);
    EXPECT_EQ(samples("app"), 2);

    sample("stall", true);  // another reason is not limited by "app"
    time->advance(9.9);
    // Urgent samples have a shorter pause: 9.9 s is still refused, 10 s is enough.
    sample("stall", true);
    EXPECT_EQ(samples("stall"), 1);
    time->advance(0.1);
    sample("stall", true);
    EXPECT_EQ(samples("stall"), 2);

    // Wall-clock steps do not matter; only uptime does.
    time->suspend(3600);
    sample("stall", false);
    EXPECT_EQ(samples("stall"), 2);
}

TEST_F(DiagnosticsQueue, ASampleCarriesTheMeasuredFiguresUnderTheCallersOwn) {
    ASSERT_TRUE(service->setConsent(false));
    service->sampleResources("tunnel_stall", "", "", "", "", {}, true);
    drain();
    EXPECT_FALSE(pending());

    // Consent off neither recorded the sample nor started the reason's pause.
    ASSERT_TRUE(service->setConsent(true));
    // The clock has not moved since the refused call, so this urgent sample would be held back if
    // that call had started a pause.
    service->sampleResources("tunnel_stall", "wifi", "smart", "n1", "quic", {{"threads", 999}, {"queue_bytes", 5}},
                             true);
    auto stored = pending();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->events.size(), 2u);
    const auto& event = stored->events[1];
    EXPECT_EQ(event.kind, "resource_sample");
    EXPECT_EQ(event.code, "tunnel_stall");
    EXPECT_EQ(event.policy, "");
    EXPECT_EQ(event.durationMs, 0);
    EXPECT_EQ(event.node, "n1");
    EXPECT_EQ(event.transport, "quic");
    ASSERT_TRUE(event.metrics);
    // Where the caller passes a figure under the same name as a measured one, the caller's value
    // stays.
    EXPECT_EQ(event.metrics->at("threads"), 999);
    EXPECT_EQ(event.metrics->at("queue_bytes"), 5);
    // None of these were passed in, so the service must have measured and added them.
    for (const char* key : {"process_uptime_ms", "resident_bytes", "footprint_bytes", "open_fds", "fd_scan_limit"}) {
        EXPECT_TRUE(event.metrics->contains(key)) << key;
    }
}

TEST_F(DiagnosticsQueue, TheTimerTicksEveryMinuteFromTheFirstTokenWhileConsentIsOn) {
    ASSERT_TRUE(service->setConsent(true));
    auto appSamples = [&] {
        int n = 0;
        const auto stored = pending();
        for (const auto& event : stored->events) n += event.kind == "resource_sample" && event.code == "app";
        return n;
    };
    const auto timersBefore = time->pendingTimers();
    // Even an empty token starts the timer; what counts is the call, not the text.
    service->updateToken("");
    drain();
    EXPECT_EQ(time->pendingTimers(), timersBefore + 1);
    time->advance(59);
    // No sample is taken at the start. The first comes with the first tick, 60 s after the token.
    EXPECT_EQ(appSamples(), 0);
    time->advance(1);
    EXPECT_EQ(appSamples(), 1);
    // Another token does not move the timer.
    time->advance(30);
    service->updateToken("token-2");
    drain();
    EXPECT_EQ(time->pendingTimers(), timersBefore + 1);
    time->advance(30);
    // The second tick comes at 120 s, 30 s after the new token. A restarted timer would not have
    // fired before 150 s.
    EXPECT_EQ(appSamples(), 2);

    ASSERT_TRUE(service->setConsent(false));
    service->updateToken("token-2");
    drain();
    // Once consent is off, the timer is gone and a further token does not start it again.
    EXPECT_EQ(time->pendingTimers(), timersBefore);
}

TEST_F(DiagnosticsQueue, ATickWithConsentOffDeletesTheFileButKeepsTicking) {
    ASSERT_TRUE(service->setConsent(true));
    service->updateToken("t");
    drain();
    // The item changes behind the service's back (another window of the app).
    SecureFileStore store(identity.places.keychainDirectory);
    auto consent = *service->loadConsent();
    consent.enabled = false;
    // Written straight to the item, so none of the steps that setConsent(false) takes, such as
    // deleting the file, have happened yet.
    ASSERT_EQ(store.save(consentItem(), json::encodeBytes(consent)), 0);
    // The file outlives the change until the next tick looks at the consent again.
    ASSERT_TRUE(pending());
    time->advance(60);
    EXPECT_FALSE(pending());
    // The tick removes the file but sets the next one, unlike a switch through the service, after
    // which no timer is left.
    EXPECT_EQ(time->pendingTimers(), 1u);
}

TEST_F(DiagnosticsQueue, TheTunnelsTickTakesNoSample) {
    useRole(ProcessRole::tunnel);
    // Placed in memory instead of through setConsent, so no consent_enabled event is recorded and
    // the list should hold "x" alone.
    const Diagnostics::Consent on{true, "TUNNEL-PERIOD", time->now()};
    {
        std::lock_guard lock(tunnel->lock());
        tunnel->tunnelConsent() = json::encodeBytes(on);
    }
    service->updateToken("t");
    recordStep("x");
    drain();
    // Long enough for three ticks. In the app role each of them could have added a resource
    // sample.
    time->advance(180);
    auto stored = pending();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->events.size(), 1u);
    EXPECT_EQ(stored->events[0].code, "x");
}

}  // namespace
}  // namespace qm
