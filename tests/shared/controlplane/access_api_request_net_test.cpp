/*
 * Sends requests through the real request coroutine to fake HTTPS servers on loopback addresses
 * and checks which entry point got what, how the call ended and what was logged. A test first
 * routes replies, then starts a request on the runtime's executor and holds it as a future. Where
 * a reply stalls, the test waits for the request to arrive before it moves the fixture's clock, so
 * time limits are reached without real waiting. The outcome is read from the future, the requests
 * recorded by `plane` and the entries in `log`, all of which build up over a test. The last test
 * swaps the fixture's request set-up for the standard one and reads a stored journal instead of
 * `log`.
 */
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "platform/core/osta_error.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/control_endpoint_directory.hpp"
#include "shared/controlplane/control_endpoint_router.hpp"
#include "devservice/peers/entry_directory_signer.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm::AccessAPI {
namespace {

namespace asio = boost::asio;
using test::FakeReply;
using test::fixtureNowUnix;
using Json = nlohmann::ordered_json;

// GoogleTest builds a new object for each test, so routes, recorded requests and log entries never
// carry over from one test to the next. Within a test they do, which is why loops compare against
// counts taken beforehand.
class AccessAPIRequestTest : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    // The listeners must exist before the control file is written, since its entries are made from
    // them. The order of that list is the order of attempts, so `a` is tried first unless a test
    // writes another list. The address given to `setUpRequests` is that of `b`, which makes `b`
    // the entry point that large bodies leave out.
    AccessAPIRequestTest()
        : a(plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}))),
          b(plane.listen("127.0.0.2", test::ServerIdentity::selfSigned({"127.0.0.2"}))) {
        writeControl({pinned(a), pinned(b)});
        setUpRequests("127.0.0.2");
    }

    // A valid configuration as the service writes it.

    template <class T>
    std::future<T> start(std::string path, std::optional<std::string> token = std::nullopt,
                         std::optional<std::string> body = std::nullopt) {
        // The coroutine runs on the runtime's executor, so the test thread stays free to advance
        // the clock or watch arrivals while the request is pending.
        return test::spawnFuture(runtime.executor(), request<T>(requests, std::move(path), std::move(token), std::move(body)));
    }
    // The error a finished request failed with.
    template <class T>
    Error failure(std::future<T>& future) {
        // Relies on `awaitFuture` rethrowing what the request threw. If the request succeeds, the
        // test is marked as failed but goes on, and the placeholder error below gives the caller
        // something to inspect. Exceptions of other types are not caught here.
        try {
            test::awaitFuture(future);
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return Error("none", 0, "");
    }
    // Blocks until the request has ended, so it suits only replies that come without the clock
    // being moved. A test with a stalled reply has to use `start`, advance the time and then call
    // `failure`.
    template <class T>
    Error failureOf(std::string path, std::optional<std::string> token = std::nullopt,
                    std::optional<std::string> body = std::nullopt) {
        auto future = start<T>(std::move(path), std::move(token), std::move(body));
        return failure(future);
    }
    std::size_t arrivals(const test::FakeControlPlane::Listener& listener) const {
        std::size_t count = 0;
        for (const auto& r : plane.requests()) count += r.listener == listener.authority();
        return count;
    }
    // Call this before advancing the clock for a stalled request. Otherwise the time could move
    // before the attempt has started, and the limits would be measured from the wrong moment.
    void awaitArrivals(const test::FakeControlPlane::Listener& listener, std::size_t count) {
        ASSERT_TRUE(test::waitUntil([&] { return arrivals(listener) >= count; }));
    }
    // The 50 ms are real time, while the fixture's clock stands still. They give a request that
    // ended too early the chance to show it, so the check just before a limit means something.
    static bool notReady(std::future<AccessConfiguration>& f) {
        return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }

    // References to listeners held by `plane`, a base class member and therefore built before
    // them. They have to stay valid when a test adds further listeners.
    test::FakeControlPlane::Listener& a;
    test::FakeControlPlane::Listener& b;
};

// A stalled read moves on to the next entry point once its wait for data runs out, and the failed
// one is reported as forgotten.
TEST_F(AccessAPIRequestTest, ReadFailsOverAfterATimeOutAndIsTraced) {
    plane.route(a, "/v1/access/config", FakeReply::stall());
    plane.route(b, "/v1/access/config", FakeReply::json(configuration().dump()));
    auto result = start<AccessConfiguration>("v1/access/config", "tok");
    awaitArrivals(a, 1);
    // A quick read waits at most 4 seconds for data on an ordinary entry point.
    time->advance(3.9);
    EXPECT_TRUE(notReady(result));
    // This brings the total to exactly 4 seconds, so the limit itself already counts as timed out.
    // The clock then stays put, which is why the trace shows 4000 ms for `a` and 0 ms for `b`.
    time->advance(0.1);
    const auto answer = test::awaitFuture(result);
    EXPECT_EQ(answer.deviceID, "device-1");
    EXPECT_EQ(answer.expiresAt, *iso8601::parse("2026-06-01T12:00:00.250Z"));
    EXPECT_EQ(log->forgottenNow(), (std::vector<std::string>{a.url()}));
    EXPECT_EQ(log->eventsNow(), (std::vector<std::string>{
                                    "api_start 127.0.0.1 operation=v1/access/config",
                                    "api_failure 127.0.0.1 com.quillmere.net code=-1001 elapsedMs=4000",
                                    "api_start 127.0.0.2 operation=v1/access/config",
                                    "api_response 127.0.0.2 status=200 elapsedMs=0",
                                }));
}

// After a dropped connection or a 5xx answer the caller can't know whether the service acted.
// Requests that may be repeated go on to `b`; the others stop with the uncertain error. In both
// cases `a` is forgotten, because that depends on the failure and not on the kind of request.
TEST_F(AccessAPIRequestTest, OnlyRepeatableRequestsFailOverAfterAFailedTransfer) {
    struct Case {
        const char* path;
        std::optional<std::string> body;
        FakeReply reply;
        bool failsOver;
    };
    const std::string guest = R"({"token":"k","platform":"macOS","consent":"vpn-data-v1"})";
    const Case cases[] = {
        {"v1/access/billing/guest", guest, FakeReply::closeWithoutAnswer(), false},
        {"v1/access/full-tunnel", R"({"enabled":true})", FakeReply::closeWithoutAnswer(), true},
        {"v1/auth/email/login", "{}", FakeReply::closeWithoutAnswer(), true},
        {"v1/access/push", R"({"token":"p"})", FakeReply::json("{}", 503), false},
        {"v1/access/daily-free", std::nullopt, FakeReply::json("{}", 503), true},
        {"v1/access/config", std::nullopt, FakeReply::json(R"({"error":"x"})", 500), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The list is emptied so that each case can expect exactly one entry, while arrivals can't
        // be reset and are compared with their earlier counts.
        log->forgotten.clear();
        const auto aBefore = arrivals(a), bBefore = arrivals(b);
        const std::string path = std::string("/") + c.path;
        plane.route(a, path, c.reply);
        // A 404 from `b` ends the call as a rejection, which tells a failover apart from the
        // uncertain end at `a`. The body would be a valid `Ack`, so this also shows that the
        // status decides before the body is used.
        plane.route(b, path, FakeReply::json(R"({"ok":true})", 404));
        const Error error = failureOf<Ack>(c.path, "tok", c.body);
        EXPECT_EQ(arrivals(a), aBefore + 1);
        EXPECT_EQ(log->forgottenNow(), (std::vector<std::string>{a.url()}));
        if (c.failsOver) {
            EXPECT_EQ(arrivals(b), bBefore + 1);
            EXPECT_TRUE(AccessAPIError::isRejected(error)) << error.text();
        } else {
            EXPECT_EQ(arrivals(b), bBefore);
            EXPECT_TRUE(AccessAPIError::isUncertain(error)) << error.text();
            EXPECT_EQ(error.text(), "Не получили подтверждение запроса. Обнови экран перед повтором.");
        }
    }
}

// A 3xx or 4xx status is a definite answer, so even this repeatable read doesn't try the next
// entry point.
TEST_F(AccessAPIRequestTest, RejectionEndsTheCallAtOnce) {
    struct Case {
        FakeReply reply;
        int status;
        const char* message;
    };
    // The message comes from the `error` field if the body has one, as with 301 and "moved". An
    // empty body, or JSON with only `message`, falls back to the general text. The redirect points
    // at `b`, so following it would show up as an arrival there.
    const Case cases[] = {
        {FakeReply::json(R"({"error":"Устройство отключено"})", 401), 401, "Устройство отключено"},
        {FakeReply::json("", 403), 403, "Не удалось подтвердить доступ"},
        {FakeReply::json(R"({"message":"x"})", 404), 404, "Не удалось подтвердить доступ"},
        {FakeReply::redirect(b.url("/v1/access/daily-free")), 302, "Не удалось подтвердить доступ"},
        {FakeReply::json(R"({"error":"moved"})", 301), 301, "moved"},
    };
    for (const auto& c : cases) {
        plane.route(a, "/v1/access/daily-free", c.reply);
        const Error error = failureOf<DailyFreeStatus>("v1/access/daily-free", "tok");
        EXPECT_TRUE(AccessAPIError::isRejected(error));
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.text(), c.message);
    }
    // Checked once for all cases: `b` was never contacted, and a rejection doesn't make the router
    // forget `a`.
    EXPECT_EQ(arrivals(b), 0u);
    EXPECT_TRUE(log->forgottenNow().empty());
}

// An answer at or past the size limit, or one that is no HTTP, may follow a
// request the service has acted on: a repeatable request goes on to the next
// entry point, any other ends as uncertain and is never sent twice. The
// router keeps the entry point and nothing is recorded.
TEST_F(AccessAPIRequestTest, OversizeOrNonHTTPAnswersNeverRepeatAStateChange) {
    // 40,000 bytes is the smallest size that is refused; the test after this one covers 39,999.
    // The much larger answer and the one that isn't HTTP must be treated in the same way.
    const FakeReply unusable[] = {FakeReply::ofSize(40'000), FakeReply::ofSize(2'000'000), FakeReply::notHTTP()};
    for (const auto& reply : unusable) {
        plane.route(a, "/v1/access/full-tunnel", reply);
        plane.route(b, "/v1/access/full-tunnel", FakeReply::json(configuration("via-b").dump()));
        plane.route(a, "/v1/access/billing/guest", reply);
        plane.route(b, "/v1/access/billing/guest", FakeReply::json(configuration("twice").dump()));

        // `awaitFuture` is given an lvalue here: dereferencing the temporary `unique_ptr` yields
        // one, and the future lives until the end of the full expression. The device ID proves
        // that the answer came from `b`.
        EXPECT_EQ(test::awaitFuture(*std::make_unique<std::future<AccessConfiguration>>(
                                        start<AccessConfiguration>("v1/access/full-tunnel", "tok", "{}")))
                      .deviceID,
                  "via-b");
        // Taken after the full-tunnel call, which has just reached `b` itself. The guest request
        // must add nothing to this count; a second sending would have been answered with "twice".
        const auto bBefore = arrivals(b);
        const Error error = failureOf<AccessConfiguration>("v1/access/billing/guest", std::nullopt, "{}");
        EXPECT_TRUE(AccessAPIError::isUncertain(error)) << error.text();
        EXPECT_EQ(arrivals(b), bBefore);
    }
    EXPECT_TRUE(log->forgottenNow().empty());
    // The traced full-tunnel request must leave neither a response event for `a` nor a failure
    // event for any entry point. `rfind` with position 0 tests only whether the text begins with
    // the word.
    for (const auto& event : log->eventsNow()) {
        EXPECT_EQ(event.find("127.0.0.1 status"), std::string::npos) << event;
        EXPECT_EQ(event.rfind("api_failure", 0), std::string::npos) << event;
    }
}

TEST_F(AccessAPIRequestTest, AnswerOf39999BytesIsUsed) {
    Json ack;
    ack["ok"] = true;
    ack["padding"] = "";
    // The first dump, with empty padding, measures the JSON around it: `{"ok":true,"padding":""}`
    // is 24 bytes, so 39,975 spaces are added. A space needs no escape in JSON, so each one adds
    // exactly one byte.
    ack["padding"] = std::string(39'999 - ack.dump().size(), ' ');
    ASSERT_EQ(ack.dump().size(), 39'999u);
    plane.route(a, "/v1/customer/device-logout", FakeReply::json(ack.dump()));
    auto future = start<Ack>("v1/customer/device-logout", "tok", "{}");
    EXPECT_TRUE(test::awaitFuture(future).ok);
}

// The size limit for the numeric entry point is inclusive: 16,384 bytes may still go to `b`, one
// byte more may not. The 503 answers end each call after one attempt, so the arrival counts show
// which entry point was chosen first.
TEST_F(AccessAPIRequestTest, LargeBodiesLeaveOutTheNumericEntryPoint) {
    plane.route("/v1/diagnostics/batch", FakeReply::json("{}", 503));
    const std::string atLimit(16'384, ' ');
    const std::string overLimit(16'385, ' ');
    failureOf<Ack>("v1/diagnostics/batch", "tok", atLimit);
    EXPECT_EQ(arrivals(a), 1u);
    EXPECT_EQ(arrivals(b), 0u) << "not repeatable: it ends after the first entry point";
    // With `b` now first, the body at the limit goes to `b`, while the larger one skips it and
    // reaches `a` although `a` is listed second. The new list takes effect with the next call.
    writeControl({pinned(b), pinned(a)});
    failureOf<Ack>("v1/diagnostics/batch", "tok", atLimit);
    EXPECT_EQ(arrivals(b), 1u);
    failureOf<Ack>("v1/diagnostics/batch", "tok", overLimit);
    EXPECT_EQ(arrivals(b), 1u);
    EXPECT_EQ(arrivals(a), 2u);

    // When the only entry point is left out, no attempt can be made. The error is then
    // "unavailable" rather than "uncertain", even for a request that can't be repeated, since
    // nothing was sent.
    writeControl({pinned(b)});
    const Error error = failureOf<Ack>("v1/diagnostics/batch", "tok", overLimit);
    EXPECT_TRUE(AccessAPIError::isUnavailable(error)) << error.text();
    EXPECT_EQ(arrivals(b), 1u);
}

TEST_F(AccessAPIRequestTest, QuickReadEndsAtItsDeadline) {
    // Entry points behind "/v1/control" wait up to 12 seconds for data; the
    // second attempt gets what is left of the 15 seconds; the third never starts.
    auto& c = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    writeControl({pinned(a, "/v1/control"), pinned(b, "/v1/control"), pinned(c)});
    plane.route("/v1/control/v1/access/config", FakeReply::stall());
    auto result = start<AccessConfiguration>("v1/access/config", "tok");
    awaitArrivals(a, 1);
    time->advance(11.9);
    EXPECT_TRUE(notReady(result));
    time->advance(0.1);
    // The second attempt must have reached `b` before time moves again. It has 15 - 12 = 3 seconds
    // left instead of its own 12, so 2.9 seconds leave it pending and another 0.1 ends it.
    awaitArrivals(b, 1);
    time->advance(2.9);
    EXPECT_TRUE(notReady(result));
    time->advance(0.1);
    const Error error = failure(result);
    EXPECT_TRUE(AccessAPIError::isUnavailable(error)) << error.text();
    // Counts connections rather than requests, so even opening one to `c` would fail the test. The
    // trace below still has a start event for the third entry point, but neither a response nor a
    // failure for it.
    EXPECT_EQ(plane.connectionsAccepted(c), 0u);
    EXPECT_EQ(log->eventsNow(), (std::vector<std::string>{
                                    "api_start 127.0.0.1 operation=v1/access/config",
                                    "api_failure 127.0.0.1 com.quillmere.net code=-1001 elapsedMs=12000",
                                    "api_start 127.0.0.2 operation=v1/access/config",
                                    "api_failure 127.0.0.2 com.quillmere.net code=-1001 elapsedMs=3000",
                                    "api_start 127.0.0.1 operation=v1/access/config",
                                }));
}

// A purchase waits 50 seconds for data instead of the few seconds of a quick read. It may have
// been carried out by then, so the time-out is reported as uncertain and `b` isn't tried.
TEST_F(AccessAPIRequestTest, SlowRequestsGetLongWaits) {
    plane.route(a, "/v1/access/billing/purchase", FakeReply::stall());
    auto result = start<AccessConfiguration>("v1/access/billing/purchase", "tok", "{}");
    awaitArrivals(a, 1);
    time->advance(49.9);
    EXPECT_TRUE(notReady(result));
    time->advance(0.1);
    EXPECT_TRUE(AccessAPIError::isUncertain(failure(result)));
    EXPECT_EQ(arrivals(b), 0u);
}

TEST_F(AccessAPIRequestTest, SendsExactlyTheExpectedRequest) {
    writeControl({pinned(a), pinned(b, "/v1/control")});
    // The 500 sends the GET on to `b`, while the two POST requests to this path stop at `a`. That
    // gives four recorded requests: the GET at both entry points, then one for each POST.
    plane.route(a, "/v1/x", FakeReply::json("{}", 500));
    plane.route(b, "/v1/control/v1/x", FakeReply::json(R"({"ok":true})"));
    auto get = start<Ack>("v1/x?a=b%20c", "device-token");
    EXPECT_TRUE(test::awaitFuture(get).ok);
    auto post = start<Ack>("v1/x", std::nullopt, R"({"k":1})");
    // The error itself doesn't matter here. Waiting for each request to end before the next one
    // starts fixes the order in `seen`, which the indexes below depend on.
    failure(post);
    auto emptyToken = start<Ack>("v1/x", "", "{}");
    failure(emptyToken);

    const auto seen = plane.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/v1/x?a=b%20c");
    EXPECT_EQ(seen[1].target, "/v1/control/v1/x?a=b%20c");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    // The whole header list is compared, so an extra header fails the test as much as a missing
    // one. The GET must carry neither a content type nor a length.
    const test::FakeHeaders getHeaders = {{"Host", b.authority()},
                                          {"Authorization", "Bearer device-token"},
                                          {"X-Quillmere-Address-Pool", "2"}};
    EXPECT_EQ(seen[1].headers, getHeaders);
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].body, R"({"k":1})");
    // Without a token there is no Authorization header at all, unlike with an empty token. The
    // length 7 is that of `{"k":1}`.
    const test::FakeHeaders postHeaders = {{"Host", a.authority()},
                                           {"X-Quillmere-Address-Pool", "2"},
                                           {"Content-Type", "application/json"},
                                           {"Content-Length", "7"}};
    EXPECT_EQ(seen[2].headers, postHeaders);
    // An empty token still sends the header ("Bearer "; a server's parser
    // drops the trailing blank).
    EXPECT_EQ(seen[3].header("Authorization"), "Bearer");
}

// A configuration that arrives with status 200 but fails its checks counts as an unusable answer.
// The read then tries `b`, gets the same bad answer and ends as unavailable. The guest request
// ends as uncertain after `a`, because the service may already have acted on it.
TEST_F(AccessAPIRequestTest, ConfigurationAnswersAreChecked) {
    // Each `change` spoils one thing in an otherwise valid configuration, so a failure can be
    // traced to that single check.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    auto other = test::CatalogSigner();
    const Case cases[] = {
        {"other catalog key", [&](Json& c) { c["catalogKey"] = base64::encode(other.publicKey()); }},
        {"empty device ID", [](Json& c) { c["deviceID"] = ""; }},
        {"catalog signed by another key",
         [&](Json& c) {
             // The signature is genuine, but made with a key other than the one the configuration
             // and the resources name.
             c["catalog"] = base64::encode(other.sign(test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now())));
         }},
        {"smart catalog of the wrong mode",
         [&](Json& c) {
             // Signed with the right key, so only the mode is wrong. The valid smart catalog at
             // the end of this test differs from it by the third argument of `makeCatalog`.
             c["smartCatalog"] =
                 base64::encode(catalogs.sign(test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now())));
         }},
        {"date without zone", [](Json& c) { c["expiresAt"] = "2026-06-01T12:00:00"; }},
        {"missing readyNodes", [](Json& c) { c.erase("readyNodes"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json bad = configuration();
        c.change(bad);
        plane.route("/v1/access/config", FakeReply::json(bad.dump()));
        plane.route("/v1/access/billing/guest", FakeReply::json(bad.dump()));
        // The read adds one arrival at `b` and the guest request none, so both checks below expect
        // the same number.
        const auto bBefore = arrivals(b);
        EXPECT_TRUE(AccessAPIError::isUnavailable(failureOf<AccessConfiguration>("v1/access/config", "tok")));
        EXPECT_EQ(arrivals(b), bBefore + 1);
        EXPECT_TRUE(AccessAPIError::isUncertain(failureOf<AccessConfiguration>("v1/access/billing/guest", std::nullopt, "{}")));
        EXPECT_EQ(arrivals(b), bBefore + 1);
    }
    // A valid smart catalog passes.
    Json smart = configuration();
    smart["smartCatalog"] =
        base64::encode(catalogs.sign(test::makeCatalog({test::makeNode("n", "203.0.113.1")}, now(), "smart")));
    plane.route("/v1/access/config", FakeReply::json(smart.dump()));
    auto ok = start<AccessConfiguration>("v1/access/config", "tok");
    EXPECT_TRUE(test::awaitFuture(ok).smartCatalog);
}

TEST_F(AccessAPIRequestTest, ResourcesAndEntryPointsAreCheckedBeforeAnythingIsSent) {
    plane.route("/v1/access/daily-free", FakeReply::json("{}"));
    // Uses the authority of a running listener, so an attempt over plain http would be seen as an
    // accepted connection.
    auto http = unpinned("http://" + a.authority());
    writeControl({http, pinned(b)});
    // `b` does answer, but `{}` can't be used as a `DailyFreeStatus`, so the call fails as
    // `failureOf` expects.
    failureOf<DailyFreeStatus>("v1/access/daily-free", "tok");
    EXPECT_EQ(plane.connectionsAccepted(a), 0u) << "an http entry point is never contacted";
    EXPECT_EQ(arrivals(b), 1u);

    // An empty list and one with five entries both lie outside the permitted one to four, and the
    // call ends before anything is sent.
    for (const auto& endpoints : {std::vector<Endpoint>{}, std::vector<Endpoint>(5, pinned(a))}) {
        writeControl(endpoints);
        EXPECT_TRUE(AccessAPIError::isUnavailable(failureOf<DailyFreeStatus>("v1/access/daily-free", "tok")));
    }
    // A missing key file is a fault of the installation, so it gives the configuration message
    // instead of one of the network errors. The single request counted below is the one `b`
    // received earlier.
    std::filesystem::remove(resources() / "catalog-public.key");
    writeControl({pinned(a)});
    const Error missing = failureOf<DailyFreeStatus>("v1/access/daily-free", "tok");
    EXPECT_TRUE(OstaError::isMessage(missing));
    EXPECT_EQ(missing.text(), "Нет конфигурации сервиса доступа");
    EXPECT_EQ(plane.requests().size(), 1u);
}

// Cancellation by the caller isn't a failure of the entry point: no other one is tried, `a` isn't
// forgotten and no failure event is written.
TEST_F(AccessAPIRequestTest, CancellingTheCallerStopsTheAttempt) {
    plane.route(a, "/v1/access/config", FakeReply::stall());
    asio::cancellation_signal signal;
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    // Spawned by hand because the completion handler has to carry the cancellation slot. The
    // promise is shared so that it lives as long as the handler does, independently of this
    // function.
    asio::co_spawn(runtime.executor(), request<AccessConfiguration>(requests, "v1/access/config", "tok"),
                   asio::bind_cancellation_slot(signal.slot(), [promise](std::exception_ptr e, AccessConfiguration) {
                       if (e) promise->set_exception(e);
                       else promise->set_value();
                   }));
    awaitArrivals(a, 1);
    // A cancellation signal isn't thread-safe, so it is emitted on the runtime's executor and not
    // from the test thread. The signal lives on this stack; waiting for the future below keeps it
    // alive until the request has ended.
    asio::post(runtime.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
    try {
        test::awaitFuture(future);
        FAIL() << "the cancelled request succeeded";
    } catch (const Error& error) {
        EXPECT_TRUE(error.isCancellation()) << error.text();
    }
    EXPECT_EQ(arrivals(b), 0u);
    EXPECT_TRUE(log->forgottenNow().empty());
    EXPECT_EQ(log->eventsNow().size(), 1u) << "api_start only";
}

TEST_F(AccessAPIRequestTest, OptionalAnswerMayBeNull) {
    // For an optional type, `null` is a successful answer without a value and not a decoding
    // error. The second route replaces this one and shows that a real object still comes through.
    plane.route(a, "/v1/customer/bonuses", FakeReply::json("null"));
    auto none = start<std::optional<Ack>>("v1/customer/bonuses", "tok");
    EXPECT_FALSE(test::awaitFuture(none));
    plane.route(a, "/v1/customer/bonuses", FakeReply::json(R"({"ok":true})"));
    auto some = start<std::optional<Ack>>("v1/customer/bonuses", "tok");
    EXPECT_TRUE(test::awaitFuture(some)->ok);
}

// The program's own set-up: the signed directory adds an unpinned entry point
// that the router's probes find fastest, the request goes there first, and a
// server error there makes the router forget it before the next entry point
// is tried.
TEST_F(AccessAPIRequestTest, StandardSetUpOrdersThroughTheDirectoryAndTheRouter) {
    // The directory's entry carries no pinned certificate, so the listener can be accepted only
    // through this root, which is handed to the set-up as its trust anchor.
    test::CertificateOptions caOptions;
    caOptions.commonName = "Test Root";
    caOptions.isCA = true;
    const auto ca = test::makeSelfSigned(caOptions);
    auto& listed = plane.listen("127.0.0.1", test::ServerIdentity::under(ca, {"127.0.0.1"}));
    // The public half goes into the control file and the private half signs the directory. The
    // listed entry point is used only if the two match.
    const auto directoryKeys = test::Ed25519KeyPair::generate();
    writeControl({pinned(a), pinned(b)}, directoryKeys.publicKey);
    plane.route("/api-entrypoints.json",
                FakeReply::json(toString(
                    test::EntryDirectoryDraft::valid(fixtureNowUnix, {listed.url("")}).sign(directoryKeys))));
    // The plain route answers for every listener, and the one for `listed` takes precedence there.
    // So `listed` alone gives a usable answer to this path, while the others reply with 404.
    plane.route("/v1/billing/plans", FakeReply::json(R"({"error":"no"})", 404));
    plane.route(listed, "/v1/billing/plans", FakeReply::json(R"({"plans":[]})"));
    plane.route(listed, "/v1/access/config", FakeReply::json(configuration("via-directory").dump()));
    plane.route(a, "/v1/access/config", FakeReply::json(configuration("via-a").dump()));
    // A support report is open: the traced request's events go to its journal.
    store.save(SupportConnectionReport::Marker{"R1", now()}, SharedSecureStore::Account::supportDiagnosticMarker);
    auto standard = makeStandard(runtime, std::make_shared<SupportReport>(store, time), defaults(), resources(), {},
                                 TrustAnchors::certificates({ca.der}));
    const auto router = standard.router;
    // `start` uses this member, so from here on the requests go through the standard set-up
    // instead of the fixture's own.
    requests = standard.requests;

    auto first = start<AccessConfiguration>("v1/access/config", "tok");
    EXPECT_EQ(test::awaitFuture(first).deviceID, "via-directory");
    // Rebuilds the candidate list from the same pinned and directory entries in the same order as
    // the set-up, since the router files its choice under a key made from that list.
    const auto candidates = ControlEndpointDirectory::mergedEndpoints(
        {pinned(a), pinned(b)}, {unpinned(listed.url(""))});
    const auto key = ControlEndpointRouter::routeKey(candidates);
    ASSERT_TRUE(router->entry(key));
    EXPECT_EQ(router->entry(key)->url.text(), listed.url(""));

    // Only the chosen entry point now fails. The read is repeatable, so it goes on to `a`, and the
    // router must no longer hold an entry for this key.
    plane.route(listed, "/v1/access/config", FakeReply::json("{}", 503));
    auto second = start<AccessConfiguration>("v1/access/config", "tok");
    EXPECT_EQ(test::awaitFuture(second).deviceID, "via-a");
    EXPECT_FALSE(router->entry(key));

    const auto journal = store.load<SupportConnectionReport::Journal>(SharedSecureStore::Account::supportDiagnosticApp);
    ASSERT_TRUE(journal);
    std::vector<std::string> traced;
    // The journal can hold other events as well, so only those of traced requests are kept. Their
    // order is preserved, because it shows the sequence of attempts.
    for (const auto& event : journal->events) {
        if (event.stage.rfind("api_start", 0) == 0 || event.stage == "api_response" || event.stage == "api_failure") {
            traced.push_back(event.stage + " " + event.node + " " + event.detail);
        }
    }
    EXPECT_EQ(traced, (std::vector<std::string>{
                          "api_start 127.0.0.1 operation=v1/access/config",
                          "api_response 127.0.0.1 status=200 elapsedMs=0",
                          "api_start 127.0.0.1 operation=v1/access/config",
                          "api_response 127.0.0.1 status=503 elapsedMs=0",
                          "api_start 127.0.0.1 operation=v1/access/config",
                          "api_response 127.0.0.1 status=200 elapsedMs=0",
                      }));
}

}  // namespace
}  // namespace qm::AccessAPI
