#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_diagnostics.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Diagnostics = ConnectionDiagnostics;
using test::FakeReply;

boost::asio::awaitable<std::vector<AccessAPI::Endpoint>> inGivenOrder(std::vector<AccessAPI::Endpoint> list) {
    co_return list;
}

// The app (or the daemon) with its resources pointing at a fake control plane
// on 127.0.0.1, its diagnostics service on virtual time.
class DiagnosticsUpload : public ::testing::Test {
protected:
    void SetUp() override { start(ProcessRole::app); }
    void TearDown() override {
        // Whatever the service still has queued runs before it goes, so that it
        // cannot write into the next service's file.
        if (service) drain();
        // With it goes the request environment, which holds this test's
        // runtime and clock.
        service.reset();
        tunnel.reset();
    }

    void start(ProcessRole role) {
        const auto resources = temp.path() / "resources";
        std::filesystem::create_directories(resources);
        auto& listener = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
        AccessAPI::Endpoint endpoint;
        endpoint.url = *Url::parse(listener.url());
        endpoint.certificate = listener.identity().leafDer;
        AccessAPI::Bootstrap control;
        control.endpoints = {endpoint};
        std::ofstream(resources / "Control.json") << json::encodeText(control);
        std::ofstream(resources / "catalog-public.key") << std::string(32, 'k');

        ProcessIdentity identity;
        identity.role = role;
        identity.resourceDirectory = resources;
        identity.places = Places::under(temp.path() / "home");
        identity.infoKeys = {{"OstaKeychainGroup", "QMTEST.com.quillmere.shared"}};
        places = identity.places;

        AccessAPI::Environment environment;
        environment.executor = runtime.executor();
        environment.timers = &runtime.timers();
        environment.resources = resources;
        environment.clock = runtime.sharedClock();
        environment.orderedEndpoints = [](std::vector<AccessAPI::Endpoint> list) {
            return inGivenOrder(std::move(list));
        };
        environment.forgetEndpoint = [](const Url&) {};
        environment.record = [](std::string_view, std::string_view, std::string_view, std::string_view) {};
        if (role == ProcessRole::tunnel) tunnel = std::make_shared<FerrowinRuntime>();
        service = test::diagnosticsFor(runtime, Diagnostics::pendingFileURL(places), identity, tunnel,
                                       std::make_shared<const AccessAPI::Environment>(std::move(environment)));
        if (role == ProcessRole::app) {
            ASSERT_TRUE(service->setConsent(true));
        } else {
            Diagnostics::Consent consent{true, "TUNNEL-PERIOD", time->now()};
            std::lock_guard lock(tunnel->lock());
            tunnel->tunnelConsent() = json::encodeBytes(consent);
        }
        consentID = service->loadConsent()->id;
    }

    void drain() { test::drainQueue(service->queue(), 3); }

    std::optional<Diagnostics::Pending> stored() {
        drain();
        std::ifstream in(service->file(), std::ios::binary);
        if (!in) return std::nullopt;
        return json::decodeText<Diagnostics::Pending>(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    static Diagnostics::Event event(const std::string& code, Date at, std::int64_t count = 1) {
        Diagnostics::Event e;
        e.id = "EVENT-" + code;
        e.at = at;
        e.kind = "step";
        e.platform = "macos";
        e.network = "wifi";
        e.mode = "smart";
        e.node = "n1";
        e.transport = "tls";
        e.code = code;
        e.count = count;
        return e;
    }

    // Replaces the pending file (while the queue is idle) with `count` events,
    // oldest first, whose last upload attempt ended `lastSentAgo` seconds ago.
    void seed(std::vector<Diagnostics::Event> events, double lastSentAgo = 1000) {
        drain();
        Diagnostics::Pending pending;
        pending.diagnosticID = consentID;
        pending.events = std::move(events);
        pending.lastSent = time->now() - lastSentAgo;
        std::filesystem::create_directories(service->file().parent_path());
        std::ofstream(service->file(), std::ios::binary | std::ios::trunc) << json::encodeText(pending);
    }
    void seed(int count, double lastSentAgo = 1000) {
        std::vector<Diagnostics::Event> events;
        for (int i = 0; i < count; ++i) events.push_back(event("c" + std::to_string(i), time->now() - (count - i)));
        seed(std::move(events), lastSentAgo);
    }

    // Waits (in real time) until the upload's completion has rewritten the file.
    bool uploadEndedNow() {
        const Date expected = time->now();
        return test::waitUntil([&] {
            auto pending = stored();
            return pending && pending->lastSent == expected;
        });
    }

    // Hands the service a token and waits until it has taken it (and started its timer).
    void useToken(const std::string& token) {
        service->updateToken(token);
        drain();
    }

    std::size_t batches() { return plane.requests("/v1/diagnostics/batch").size(); }

    test::TempDir temp;
    test::FakeControlPlane plane;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    // The daemon's runtime state, when the test plays the daemon.
    std::shared_ptr<FerrowinRuntime> tunnel;
    Places places;  // of the program the test plays
    std::shared_ptr<Diagnostics> service;
    std::string consentID;
};

TEST_F(DiagnosticsUpload, SendsTheOldest64AndKeepsTheRestForLater) {
    plane.route("/v1/diagnostics/batch", FakeReply::json(R"({"ok":true})"));
    seed(100);
    useToken("device-token");
    time->advance(60);
    ASSERT_TRUE(uploadEndedNow());

    auto requests = plane.requests("/v1/diagnostics/batch");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer device-token");
    const auto body = json::parse(requests[0].body);
    EXPECT_EQ(body["diagnosticID"], consentID);
    EXPECT_EQ(body["consentVersion"], 1);
    ASSERT_EQ(body["events"].size(), 64u);
    EXPECT_EQ(body["events"][0]["code"], "c0");
    EXPECT_EQ(body["events"][63]["code"], "c63");
    EXPECT_TRUE(body["events"][0]["at"].is_string());

    auto pending = stored();
    ASSERT_EQ(pending->events.size(), 37u);  // 36 left, and the app's resource sample of this tick
    EXPECT_EQ(pending->events[0].code, "c64");
    EXPECT_EQ(pending->events.back().kind, "resource_sample");

    // The next attempt waits 900 seconds from the end of this one.
    time->advance(840);
    drain();
    EXPECT_EQ(batches(), 1u);
    time->advance(60);
    ASSERT_TRUE(uploadEndedNow());
    EXPECT_EQ(batches(), 2u);
    EXPECT_TRUE(stored()->events.empty() || stored()->events[0].kind == "resource_sample");
}

TEST_F(DiagnosticsUpload, EveryFailureKeepsTheEventsAndWaitsAgain) {
    useToken("device-token");
    const struct {
        const char* name;
        FakeReply reply;
    } cases[] = {
        {"ok false", FakeReply::json(R"({"ok":false})")},
        {"rejected", FakeReply::json(R"({"error":"Слишком много событий"})", 429)},
        {"server error", FakeReply::json(R"({"error":"x"})", 503)},
        {"connection closed", FakeReply::closeWithoutAnswer()},
        {"undecodable answer", FakeReply::json(R"({"ok":"yes"})")},
    };
    std::size_t sent = 0;
    for (const auto& row : cases) {
        plane.route("/v1/diagnostics/batch", row.reply);
        seed(3);
        time->advance(60);
        ASSERT_TRUE(uploadEndedNow()) << row.name;
        EXPECT_EQ(batches(), ++sent) << row.name;
        auto pending = stored();
        ASSERT_GE(pending->events.size(), 3u) << row.name;
        EXPECT_EQ(pending->events[0].id, "EVENT-c0") << row.name;
        EXPECT_EQ(pending->events[2].id, "EVENT-c2") << row.name;
    }
}

TEST_F(DiagnosticsUpload, AStalledAnswerEndsWithTheAttemptsTimeOut) {
    plane.route("/v1/diagnostics/batch", FakeReply::stall());
    seed(2);
    useToken("device-token");
    const auto tickOnly = time->pendingTimers();
    time->advance(60);
    ASSERT_TRUE(test::waitUntil([&] { return batches() == 1; }));
    const Date before = stored()->lastSent;
    // Step through the attempt's 10 seconds until it gives up: its time-outs
    // go the moment it does.
    for (int second = 0; second < 30 && time->pendingTimers() > tickOnly; ++second) time->advance(1);
    ASSERT_TRUE(uploadEndedNow());
    EXPECT_GT(stored()->lastSent, before);
    EXPECT_EQ(stored()->events.size(), 3u);  // both events and the tick's sample
}

TEST_F(DiagnosticsUpload, EventsMergedDuringTheFlightKeepTheirRemainder) {
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/diagnostics/batch", FakeReply::json(R"({"ok":true})").after(gate));
    useToken("device-token");
    time->advance(55);
    seed({event("merged", time->now(), 3), event("same", time->now(), 3)});
    time->advance(5);  // the tick: both go out with count 3
    ASSERT_TRUE(test::waitUntil([&] { return batches() == 1; }));

    // While the batch is out, "merged" is recorded twice more and a new event arrives.
    service->record("step", "wifi", "smart", 0, "n1", "tls", "merged", "", std::nullopt, std::nullopt, 2,
                    std::nullopt);
    service->record("step", "wifi", "smart", 0, "n1", "tls", "newer", "", std::nullopt, std::nullopt, 1, std::nullopt);
    drain();
    gate->open();
    ASSERT_TRUE(uploadEndedNow());

    const auto body = json::parse(plane.requests("/v1/diagnostics/batch")[0].body);
    ASSERT_EQ(body["events"].size(), 2u);
    EXPECT_EQ(body["events"][0]["count"], 3);
    auto pending = stored();
    std::map<std::string, Diagnostics::Event> byCode;
    for (const auto& e : pending->events) byCode[e.code] = e;
    EXPECT_FALSE(byCode.contains("same"));
    ASSERT_TRUE(byCode.contains("merged"));
    EXPECT_EQ(byCode["merged"].count, 2);
    EXPECT_NE(byCode["merged"].id, "EVENT-merged");
    EXPECT_TRUE(byCode.contains("newer"));
}

TEST_F(DiagnosticsUpload, TurningConsentOffCancelsTheFlightAndARenewedPeriodKeepsItsFile) {
    // The first batch is never answered; later ones are.
    auto calls = std::make_shared<std::atomic<int>>(0);
    plane.route("/v1/diagnostics/batch", [calls](const test::ReceivedRequest&) {
        return ++*calls == 1 ? FakeReply::stall() : FakeReply::json(R"({"ok":true})");
    });
    useToken("device-token");
    seed(2);
    const auto tickOnly = time->pendingTimers();
    time->advance(60);
    ASSERT_TRUE(test::waitUntil([&] { return batches() == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() > tickOnly; }));  // the attempt's time-outs

    ASSERT_TRUE(service->setConsent(false));
    // The exchange stops at once: its time-outs go without the clock moving.
    EXPECT_TRUE(test::waitUntil([&] { return time->pendingTimers() == tickOnly; }));
    EXPECT_FALSE(stored());

    ASSERT_TRUE(service->setConsent(true));
    const auto renewed = service->loadConsent()->id;
    auto pending = stored();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->diagnosticID, renewed);
    ASSERT_EQ(pending->events.size(), 1u);  // "consent_enabled" alone

    // The new period's first upload comes 900 s after its file was made.
    time->advance(840);
    drain();
    EXPECT_EQ(batches(), 1u);
    time->advance(60);
    ASSERT_TRUE(uploadEndedNow());
    ASSERT_EQ(batches(), 2u);
    EXPECT_EQ(json::parse(plane.requests("/v1/diagnostics/batch")[1].body)["diagnosticID"], renewed);
}

TEST_F(DiagnosticsUpload, ACompletionAfterTheConsentWasRenewedLeavesTheFileAlone) {
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/diagnostics/batch", FakeReply::json(R"({"ok":true})").after(gate));
    useToken("device-token");
    seed(2);
    const auto tickOnly = time->pendingTimers();
    time->advance(60);
    ASSERT_TRUE(test::waitUntil([&] { return batches() == 1; }));

    // The item changes behind the service's back, so nothing cancels the flight,
    // and the new period already has a file of its own.
    const Diagnostics::Consent renewed{true, "RENEWED", time->now()};
    SecureFileStore(places.keychainDirectory)
        .save({"QMTEST.com.quillmere.shared", "QuillmereOptionalDiagnostics", "consent-v1"},
              json::encodeBytes(renewed));
    consentID = renewed.id;
    seed(3);
    gate->open();

    // The next upload can only start once the first one's completion has run
    // on the queue, a few steps after the exchange has ended; it finds the new
    // period's file whole.
    ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() == tickOnly; }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (batches() < 2 && std::chrono::steady_clock::now() < deadline) {
        time->advance(60);
        test::waitUntil([&] { return batches() == 2; }, std::chrono::milliseconds(100));
    }
    ASSERT_EQ(batches(), 2u);
    const auto body = json::parse(plane.requests("/v1/diagnostics/batch")[1].body);
    EXPECT_EQ(body["diagnosticID"], "RENEWED");
    ASSERT_GE(body["events"].size(), 3u);
    EXPECT_EQ(body["events"][0]["id"], "EVENT-c0");
}

TEST_F(DiagnosticsUpload, NothingLeavesWithoutATokenOrConsentOrWhenTheOldestEventIsTooLarge) {
    plane.route("/v1/diagnostics/batch", FakeReply::json(R"({"ok":true})"));
    seed(5);
    useToken("");
    for (int minute = 0; minute < 20; ++minute) {
        time->advance(60);
        drain();
    }
    EXPECT_EQ(batches(), 0u);
    EXPECT_GE(stored()->events.size(), 5u + 20u);  // the app still samples itself every minute

    auto huge = event("huge", time->now());
    huge.node = std::string(49'200, 'n');
    seed({huge}, 1000);
    const Date lastSent = stored()->lastSent;
    useToken("device-token");
    time->advance(60);
    drain();
    EXPECT_EQ(batches(), 0u);
    EXPECT_EQ(stored()->lastSent, lastSent);

    ASSERT_TRUE(service->setConsent(false));
    seed(5);  // a stale file the purge has not seen
    useToken("device-token");
    time->advance(600);
    drain();
    EXPECT_EQ(batches(), 0u);
}

TEST_F(DiagnosticsUpload, TheDaemonUploadsItsOwnFileWithoutSamplingItself) {
    TearDown();
    start(ProcessRole::tunnel);
    plane.route("/v1/diagnostics/batch", FakeReply::json(R"({"ok":true})"));
    seed(2);
    useToken("daemon-token");
    time->advance(60);
    ASSERT_TRUE(uploadEndedNow());
    ASSERT_EQ(batches(), 1u);
    EXPECT_EQ(json::parse(plane.requests("/v1/diagnostics/batch")[0].body)["diagnosticID"], "TUNNEL-PERIOD");
    EXPECT_TRUE(stored()->events.empty());
}

}  // namespace
}  // namespace qm
