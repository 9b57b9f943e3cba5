/*
 * Drives a router that races HTTPS control entry points and returns the caller's list with the
 * winner first. The fixture gives each test two fake listeners, a runtime in virtual time, a
 * network epoch moved by injected path changes, and a recorder that gathers the router's events. A
 * typical test sets replies, starts a race, waits until the probes and timers are in place, moves
 * the clock, then checks the returned order, the events and what was remembered or stored. That
 * waiting matters because the race runs on other threads: a clock moved too early would miss
 * timers not yet set.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/crypto/sha256.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/control_endpoint_router.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using AccessAPI::Endpoint;
using Endpoints = ControlEndpointRouter::Endpoints;
using test::FakeControlPlane;
using test::FakeReply;
using test::Gate;
using test::ServerIdentity;

// One recorder call, with the views copied into strings. The defaulted equality lets a test
// compare a whole event list at once, and the stream operator below makes a mismatch readable in
// the test output.
struct RecordedEvent {
    std::string stage, node, transport, detail;
    bool operator==(const RecordedEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RecordedEvent& e) {
    return out << "{" << e.stage << ", " << e.node << ", " << e.transport << ", " << e.detail << "}";
}

// Reduces endpoints to their URL text, so comparisons check order and repetition but not
// certificates.
std::vector<std::string> urls(const Endpoints& endpoints) {
    std::vector<std::string> out;
    for (const auto& e : endpoints) out.push_back(e.url.text());
    return out;
}

FakeReply plans() { return FakeReply::json(R"({"plans":[]})"); }

// A directory step that puts `first` before the list.
boost::asio::awaitable<Endpoints> withDirectoryEntry(Endpoint first, std::atomic<int>* calls, Endpoints list) {
    // The count rises when the coroutine body runs, not when the awaitable is made. The endpoint
    // and list are taken by value and so live in the coroutine frame, but the counter is a plain
    // pointer and must outlive the run.
    ++*calls;
    Endpoints merged = {std::move(first)};
    merged.insert(merged.end(), list.begin(), list.end());
    co_return merged;
}

// Looks for an exact event at any position, for tests where probes finish in no fixed order.
bool contains(const std::vector<RecordedEvent>& events, const RecordedEvent& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// A JSON body of exactly `bytes` bytes.
FakeReply paddedPlans(std::size_t bytes) {
    // The object is 12 bytes long. Trailing spaces keep it valid JSON, so 40,000 and 40,001 bytes
    // differ in size alone; a size below 12 would cut the object short.
    std::string body = R"({"plans":[]})";
    body.resize(bytes, ' ');
    return FakeReply::json(body);
}

// The listeners live in `plane`, a member of the ControlPlaneFixture base, so they exist before
// `a` and `b` are bound and outlast this class's own members.
class ControlEndpointRouterTest : public ::testing::Test, public test::ControlPlaneFixture {
protected:
    ControlEndpointRouterTest()
        : a(plane.listen("127.0.0.1", ServerIdentity::selfSigned({"127.0.0.1"}))),
          b(plane.listen("127.0.0.2", ServerIdentity::selfSigned({"127.0.0.2"}))) {
        // A path monitor fed by a quiet socket: only injected updates count.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        quietPeer = fds[1];
        monitor = PathMonitor::make(SerialQueue(runtime, "com.quillmere.api-path"), fds[0]);
        epoch = ControlNetworkEpoch::start(monitor);
        router = makeRouter();
    }
    ~ControlEndpointRouterTest() override { ::close(quietPeer); }

    // Builds a router on the fixture's runtime, epoch and defaults. A new router has no winner in
    // memory but still sees routes stored by an earlier one, which is how tests imitate a restart.
    // It does not replace `router` by itself; the caller assigns it.
    std::shared_ptr<ControlEndpointRouter> makeRouter(ControlEndpointRouter::CandidateSource source = {},
                                                      TrustAnchors anchors = TrustAnchors::machine()) {
        ControlEndpointRouter::Options options;
        options.anchors = std::move(anchors);
        options.executor = runtime.executor();
        options.timers = &runtime.timers();
        options.epoch = epoch;
        options.defaults = defaults();
        options.candidates = std::move(source);
        options.recorder = [this](std::string_view stage, std::string_view node, std::string_view transport,
                                  std::string_view detail) {
            // Events arrive from runtime threads while the test thread reads the list, hence the
            // lock. The strings are copied because a view need not outlive the call.
            std::lock_guard lock(eventsMutex);
            recorded.push_back({std::string(stage), std::string(node), std::string(transport), std::string(detail)});
        };
        return ControlEndpointRouter::create(std::move(options));
    }

    // Returns a copy, so a caller can walk the list while a race is still adding to it.
    std::vector<RecordedEvent> events() {
        std::lock_guard lock(eventsMutex);
        return recorded;
    }
    std::size_t count(const std::string& stage) {
        const auto all = events();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const RecordedEvent& e) { return e.stage == stage; }));
    }
    // Returns at once with the race under way, which leaves the test thread free to open gates and
    // move the clock. It uses whichever router is set at the time of the call.
    std::future<Endpoints> start(Endpoints list) {
        return test::spawnFuture(runtime.executor(), router->orderedEndpoints(std::move(list)));
    }
    // Blocks until the answer is there. Use it where the race can end without the clock moving,
    // because nothing else advances virtual time meanwhile.
    Endpoints order(Endpoints list) { return test::runCoroutine(runtime.executor(), router->orderedEndpoints(std::move(list))); }
    // The router's error, or nothing when it answered.
    std::optional<Error> failure(std::future<Endpoints>& future) {
        // Waits for the race to end and drops a successful result. An exception of another type is
        // not caught and fails the test.
        try {
            test::awaitFuture(future);
        } catch (const Error& e) {
            return e;
        }
        return std::nullopt;
    }
    // Counts requests by listener and not by path, so it is a count of probes as long as the test
    // sends nothing else.
    std::size_t probesOf(const FakeControlPlane::Listener& listener) {
        std::size_t n = 0;
        for (const auto& r : plane.requests()) n += r.listener == listener.authority() ? 1 : 0;
        return n;
    }
    // Probes set their timers (stagger, time-outs) on other threads: the clock
    // moves only once `n` of them are in place.
    void awaitTimers(std::size_t n) { ASSERT_TRUE(test::waitUntil([&] { return time->pendingTimers() == n; })); }
    // `expected` is the absolute epoch, not a step: the first injection in a test passes 1. The
    // update reaches the epoch asynchronously, so without the wait the next call could still run
    // under the old network.
    void injectPathChange(std::int64_t expected) {
        monitor->inject();
        ASSERT_TRUE(test::waitUntil([&] { return epoch->current() == expected; }));
    }

    FakeControlPlane::Listener& a;
    FakeControlPlane::Listener& b;
    // The far end of the monitor's socket pair. Nothing is written to it, and it stays open until
    // the fixture ends.
    int quietPeer = -1;
    std::shared_ptr<PathMonitor> monitor;
    std::shared_ptr<ControlNetworkEpoch> epoch;
    std::shared_ptr<ControlEndpointRouter> router;
    // Guards `recorded`, which the recorder fills from runtime threads.
    std::mutex eventsMutex;
    std::vector<RecordedEvent> recorded;
};

TEST_F(ControlEndpointRouterTest, LoopbackListsAndTheEmptyListPassThrough) {
    // Plain HTTP is accepted when the whole list is loopback HTTP; such a list comes back
    // unchanged, with no probe and no event.
    const Endpoints loopback = {unpinned("http://127.0.0.1:8080/"), unpinned("http://127.0.0.1:9090/v1/control")};
    EXPECT_EQ(urls(order(loopback)), urls(loopback));
    EXPECT_TRUE(order({}).empty());
    EXPECT_TRUE(events().empty());

    // One HTTPS entry takes the list out of the loopback case, and the plain HTTP entry then makes
    // it unusable.
    auto mixed = start({loopback[0], pinned(a)});
    auto error = failure(mixed);
    ASSERT_TRUE(error);
    EXPECT_TRUE(AccessAPIError::isUnavailable(*error));
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(ControlEndpointRouterTest, UnusableCandidateListsAreRefusedWithoutARace) {
    // The ports run from 1000 to 1012, so the thirteen entries are all distinct and the list is
    // refused for its length, not for repeats.
    Endpoints thirteen;
    for (int i = 0; i < 13; ++i) thirteen.push_back(unpinned("https://127.0.0.1:" + std::to_string(1000 + i) + "/"));
    // After the overlong list, each case has one flaw: plain HTTP beside HTTPS, no host, user
    // info, a query, a fragment. One bad entry refuses the whole list, even next to a good one.
    const std::vector<Endpoints> lists = {
        thirteen,
        {pinned(a), unpinned("http://127.0.0.2/")},
        {unpinned("https:///v1")},
        {unpinned("https://user@127.0.0.1/")},
        {unpinned("https://127.0.0.1/?a=1")},
        {unpinned("https://127.0.0.1/#top")},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.back().url.text());
        auto future = start(list);
        auto error = failure(future);
        ASSERT_TRUE(error);
        EXPECT_TRUE(AccessAPIError::isUnavailable(*error));
    }
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(ControlEndpointRouterTest, RaceFindsTheWinnerRemembersItAndStoresTheRoute) {
    plane.route(a, "/v1/billing/plans", FakeReply::stall());
    plane.route(b, "/v1/billing/plans", plans());
    const Endpoints list = {pinned(a), pinned(b)};
    const std::string key = ControlEndpointRouter::routeKey(list);

    auto future = start(list);
    // The probe must have reached `a` before the next line can show that `b` has not been asked.
    ASSERT_TRUE(test::waitUntil([&] { return probesOf(a) == 1; }));
    EXPECT_EQ(probesOf(b), 0u);  // the second probe waits 150 ms
    awaitTimers(3);              // a's idle and total time-outs, b's stagger
    time->advance(0.15);
    EXPECT_EQ(urls(test::awaitFuture(future)), (std::vector<std::string>{b.url(), a.url()}));

    // The elapsed time is 0 because virtual time stands still between the start of b's probe and
    // its answer.
    const std::vector<RecordedEvent> expected = {
        {"api_selection", "", "", "Checking 2 control entries"},
        {"api_probe", "127.0.0.2", "", "status=200 elapsedMs=0"},
        {"api_selected", "127.0.0.2", "", "Active control plane selected"},
    };
    EXPECT_EQ(events(), expected);  // the stalled loser was cancelled and records nothing
    // The last request is b's, as `a` was asked first. Comparing the full header list also shows
    // that the probe sends nothing beyond these two.
    const auto probe = plane.requests(std::string("/v1/billing/plans")).back();
    EXPECT_EQ(probe.method, "GET");
    const test::FakeHeaders headers = {{"Host", b.authority()}, {"Cache-Control", "no-cache"}};
    EXPECT_EQ(probe.headers, headers);
    // The winner is kept twice: as URL text in the defaults, which outlasts the router, and as an
    // entry in memory stamped with the epoch of the race.
    EXPECT_EQ(defaults().string(key).value, b.url());
    ASSERT_TRUE(router->entry(key));
    EXPECT_EQ(router->entry(key)->epoch, 0);

    // Within 45 seconds: the winner first, without traffic or events.
    time->advance(44);
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{b.url(), a.url()}));
    EXPECT_EQ(events().size(), 3u);

    // 46 seconds after: a new race that starts with the stored route, alone
    // for 150 ms, and wins before the other is asked.
    time->advance(2);
    // Taken before the call, so an unchanged count afterwards proves that `a`, though first in the
    // list, was not asked in the second race.
    const std::size_t askedOfA = probesOf(a);
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{b.url(), a.url()}));
    EXPECT_EQ(count("api_selection"), 2u);
    EXPECT_EQ(probesOf(a), askedOfA);
}

TEST_F(ControlEndpointRouterTest, StoredRouteFromAnEarlierRunStartsTheRace) {
    plane.route("/v1/billing/plans", plans());
    const Endpoints list = {pinned(a), pinned(b)};
    // Written before the router's first call for this list, so memory is empty and the stored text
    // alone can put `b` ahead of `a`.
    defaults().setString(ControlEndpointRouter::routeKey(list), b.url());
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{b.url(), a.url()}));
    EXPECT_EQ(probesOf(a), 0u);

    // A stored route that is no candidate is ignored.
    const Endpoints other = {pinned(a)};
    defaults().setString(ControlEndpointRouter::routeKey(other), "https://127.0.0.9/");
    EXPECT_EQ(urls(order(other)), (std::vector<std::string>{a.url()}));
}

TEST_F(ControlEndpointRouterTest, CallersArrivingDuringARaceShareIt) {
    auto gate = std::make_shared<Gate>();
    // The gate holds a's answer back, which keeps the race open while the second caller joins and
    // b's refusal comes in.
    plane.route(a, "/v1/billing/plans", plans().after(gate));
    plane.route(b, "/v1/billing/plans", FakeReply::json("{}", 503));
    const Endpoints list = {pinned(a), pinned(b)};
    const std::string key = ControlEndpointRouter::routeKey(list);

    auto first = start(list);
    auto second = start(list);
    // Both callers must be waiting before the race can end. A late second caller would be served
    // from memory, and the test would no longer show sharing.
    ASSERT_TRUE(test::waitUntil([&] { return router->waitingCallers(key) == 2; }));
    awaitTimers(3);  // a's idle and total time-outs, b's stagger
    time->advance(0.15);
    // This single probe event is b's 503. It must be recorded before the gate opens, or a's win
    // could cancel b's probe first. It also shows that one refusal does not end the race.
    ASSERT_TRUE(test::waitUntil([&] { return count("api_probe") == 1; }));
    gate->open();
    EXPECT_EQ(urls(test::awaitFuture(first)), (std::vector<std::string>{a.url(), b.url()}));
    EXPECT_EQ(urls(test::awaitFuture(second)), (std::vector<std::string>{a.url(), b.url()}));
    EXPECT_EQ(count("api_selection"), 1u);
    EXPECT_EQ(probesOf(a), 1u);
    EXPECT_EQ(probesOf(b), 1u);
    EXPECT_EQ(defaults().string(key).value, a.url());
}

TEST_F(ControlEndpointRouterTest, FailedRaceIsSharedAndTheNextCallRacesAgainAtOnce) {
    auto gate = std::make_shared<Gate>();
    plane.route(a, "/v1/billing/plans", FakeReply::json("{}", 503).after(gate));
    const Endpoints list = {pinned(a)};
    const std::string key = ControlEndpointRouter::routeKey(list);
    auto first = start(list);
    auto second = start(list);
    ASSERT_TRUE(test::waitUntil([&] { return router->waitingCallers(key) == 2; }));
    gate->open();
    // Both callers get the error from the one race, and the checks below show that a failure
    // leaves nothing in memory or in the defaults.
    for (auto* future : {&first, &second}) {
        auto error = failure(*future);
        ASSERT_TRUE(error);
        EXPECT_TRUE(AccessAPIError::isUnavailable(*error));
    }
    EXPECT_EQ(count("api_selection"), 1u);
    EXPECT_FALSE(router->entry(key));
    EXPECT_TRUE(defaults().string(key).isAbsent());

    // The clock has not moved since the failure, so the second selection shows there is no waiting
    // period after a failed race.
    plane.route(a, "/v1/billing/plans", plans());
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{a.url()}));
    EXPECT_EQ(count("api_selection"), 2u);
}

TEST_F(ControlEndpointRouterTest, PathChangeMakesTheRememberedWinnerStale) {
    plane.route("/v1/billing/plans", plans());
    const Endpoints list = {pinned(a), pinned(b)};
    // The first call races and the second is answered from memory, hence one selection. The entry
    // carries epoch 0, so it no longer counts once the epoch is 1.
    order(list);
    order(list);
    EXPECT_EQ(count("api_selection"), 1u);
    injectPathChange(1);
    order(list);
    EXPECT_EQ(count("api_selection"), 2u);
    EXPECT_EQ(router->entry(ControlEndpointRouter::routeKey(list))->epoch, 1);
}

TEST_F(ControlEndpointRouterTest, RaceAcrossAPathChangeAnswersButIsNotRemembered) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> asked{0};
    plane.route(a, "/v1/billing/plans", [&](const test::ReceivedRequest&) {
        // The race of the old network wins late; the new network's race fails.
        return ++asked == 1 ? plans().after(gate) : FakeReply::json("{}", 503);
    });
    const Endpoints list = {pinned(a)};
    const std::string key = ControlEndpointRouter::routeKey(list);
    auto old = start(list);
    // The old probe must be the first request, since the handler gives the gated success to
    // request 1 and a 503 to later ones.
    ASSERT_TRUE(test::waitUntil([&] { return asked == 1; }));
    injectPathChange(1);

    // Same list and same key, yet this caller does not join the race still open from epoch 0. It
    // starts its own, which makes two selections.
    auto fresh = start(list);
    auto error = failure(fresh);
    ASSERT_TRUE(error);
    EXPECT_TRUE(AccessAPIError::isUnavailable(*error));
    EXPECT_EQ(count("api_selection"), 2u);

    gate->open();
    // The old caller still gets its answer, but the epoch moved from 0 to 1 during the race, so
    // the result goes neither into memory nor into the defaults.
    EXPECT_EQ(urls(test::awaitFuture(old)), (std::vector<std::string>{a.url()}));
    EXPECT_FALSE(router->entry(key));
    EXPECT_TRUE(defaults().string(key).isAbsent());
}

TEST_F(ControlEndpointRouterTest, ForgottenWinnerRacesAgainAndIsProbedFirst) {
    plane.route("/v1/billing/plans", plans());
    const Endpoints list = {pinned(a), pinned(b)};
    order(list);
    router->forgetEndpoint(*Url::parse(a.url("")));  // another URL text: nothing forgotten
    order(list);
    EXPECT_EQ(count("api_selection"), 1u);

    // Forgetting matches on exact URL text and removes the entry in memory, so the next call has
    // to race again although no time has passed.
    router->forgetEndpoint(*Url::parse(a.url()));
    EXPECT_FALSE(router->entry(ControlEndpointRouter::routeKey(list)));
    const std::size_t askedOfB = probesOf(b);
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{a.url(), b.url()}));
    EXPECT_EQ(count("api_selection"), 2u);
    EXPECT_EQ(probesOf(b), askedOfB);  // the stored route won alone
}

TEST_F(ControlEndpointRouterTest, ProbesStartStaggeredAndEveryFailureIsRecorded) {
    plane.route("/v1/billing/plans", FakeReply::stall());
    Endpoints list = {pinned(a), pinned(b)};
    // With `a` and `b` this makes six candidates, alternating between the two addresses.
    for (int i = 0; i < 4; ++i) {
        const auto& extra = plane.listen(i % 2 ? "127.0.0.2" : "127.0.0.1",
                                         ServerIdentity::selfSigned({i % 2 ? "127.0.0.2" : "127.0.0.1"}));
        list.push_back(pinned(extra));
    }
    auto future = start(list);
    // Waits for the nth request, then pauses 20 ms of real time so that a probe started too early
    // would show up as an extra one.
    auto arrived = [&](std::size_t n) {
        EXPECT_TRUE(test::waitUntil([&] { return plane.requests().size() == n; })) << n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and no more than that
        EXPECT_EQ(plane.requests().size(), n);
    };
    // The extra microsecond keeps repeated floating-point additions from landing just short of a
    // 150 ms timer.
    constexpr double step = 0.15 + 1e-6;
    arrived(1);
    // Seven timers: two time-outs for the running probe and five staggers. The staggers are all
    // set when the race starts, not one after another.
    awaitTimers(2 + 5);  // the first probe's time-outs, the others' staggers
    for (std::size_t n = 2; n <= 4; ++n) {
        time->advance(step);
        arrived(n);
    }
    // Three steps have brought the clock to about 450 ms. Adding 148 ms gives 598 and no new
    // probe; 2 ms more gives 600, where both remaining probes start. The stagger therefore stops
    // growing at 600 ms, and the sixth does not wait until 750.
    time->advance(0.148);
    arrived(4);
    time->advance(0.002);
    arrived(6);  // the fifth and sixth start together, 600 ms after the first

    time->advance(2);  // every probe runs out of its 1.8-second idle time
    auto error = failure(future);
    ASSERT_TRUE(error);
    EXPECT_TRUE(AccessAPIError::isUnavailable(*error));
    EXPECT_EQ(count("api_probe_failure"), 6u);
    EXPECT_TRUE(contains(events(), {"api_probe_failure", "127.0.0.1", "", "com.quillmere.net code=-1001"}));
    EXPECT_EQ(count("api_selected"), 0u);
}

// Runs one reply per case against a single entry point and checks both the outcome and the exact
// sequence of events.
TEST_F(ControlEndpointRouterTest, ProbeWinsOnlyWithAPlansArray) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool wins;
        std::vector<std::string> stages;
    };
    // Three outcomes: a reply that parses but does not qualify ends after its probe event, a
    // qualifying one adds the selection, and a body that cannot be parsed adds a probe failure.
    const std::vector<std::string> answered = {"api_selection", "api_probe"};
    const std::vector<std::string> won = {"api_selection", "api_probe", "api_selected"};
    const std::vector<std::string> unparsable = {"api_selection", "api_probe", "api_probe_failure"};
    // The cases sit on the edges of the rule: 40,000 bytes still win and 40,001 do not, and status
    // 201 loses with the very body that wins with 200.
    const Case cases[] = {
        {"empty plans array", plans(), true, won},
        {"plans array of objects", FakeReply::json(R"({"plans":[{"id":"m"}],"x":1})"), true, won},
        {"40,000 bytes", paddedPlans(40'000), true, won},
        {"40,001 bytes", paddedPlans(40'001), false, answered},
        {"plans is an object", FakeReply::json(R"({"plans":{}})"), false, answered},
        {"no plans", FakeReply::json(R"({"plan":[]})"), false, answered},
        {"top level is an array", FakeReply::json(R"([{"plans":[]}])"), false, answered},
        {"status 201", FakeReply::json(R"({"plans":[]})", 201), false, answered},
        {"redirect", FakeReply::redirect("https://127.0.0.2/"), false, answered},
        {"not JSON", FakeReply::json("<html>"), false, unparsable},
        {"top level is a string", FakeReply::json(R"("plans")"), false, unparsable},
        {"no HTTP answer", FakeReply::notHTTP(), false, answered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plane.route(a, "/v1/billing/plans", c.reply);
        {
            std::lock_guard lock(eventsMutex);
            recorded.clear();
        }
        // A fresh router is needed per case: after a win the old one would answer from memory
        // without probing, and the new reply would go untested. The route left in the defaults
        // does no harm, as it names the only candidate.
        router = makeRouter();
        auto future = start({pinned(a)});
        EXPECT_EQ(!failure(future).has_value(), c.wins);
        std::vector<std::string> stages;
        for (const auto& e : events()) stages.push_back(e.stage);
        EXPECT_EQ(stages, c.stages);
    }
    // Still the events of the last case: index 0 is the selection and index 1 the probe, whose
    // status is 0 when no HTTP answer came back.
    EXPECT_EQ(events()[1].detail, "status=0 elapsedMs=0");
    router = makeRouter();
    plane.route(a, "/v1/billing/plans", FakeReply::json("nope"));
    auto future = start({pinned(a)});
    failure(future);
    // The earlier case's events are still in the list, so this looks at the last one.
    EXPECT_EQ(events().back(), (RecordedEvent{"api_probe_failure", "127.0.0.1", "", "com.quillmere.json code=4"}));
}

TEST_F(ControlEndpointRouterTest, ControlPathEntryPointsGetLongerProbeTimeOuts) {
    plane.route("/v1/control/v1/billing/plans", FakeReply::stall());
    plane.route("/v1/billing/plans", FakeReply::stall());
    // The probe path is appended to the entry point's own path, so "/v1/control" is probed at
    // "/v1/control/v1/billing/plans". The two lists have different keys and race independently.
    auto control = start({pinned(a, "/v1/control")});
    auto plain = start({pinned(b)});
    ASSERT_TRUE(test::waitUntil([&] { return plane.requests().size() == 2; }));
    EXPECT_EQ(plane.requests("/v1/control/v1/billing/plans").size(), 1u);
    // 1.85 seconds is just past the 1.8-second idle time of a plain entry point. The control
    // path's probe must still be running then, which the 50 ms of real waiting checks.
    time->advance(1.85);
    EXPECT_TRUE(failure(plain));
    EXPECT_EQ(control.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Brings the total to 1.85 + 8.2 = 10.05 seconds, by which time the control path's probe has
    // given up too.
    time->advance(10 - 1.85 + 0.05);
    EXPECT_TRUE(failure(control));
}

TEST_F(ControlEndpointRouterTest, ProbesUseTheEntryPointsTrust) {
    plane.route("/v1/billing/plans", plans());
    Endpoint wrongPin = pinned(a);
    // The entry point keeps a's address but expects b's certificate, so the probe fails on trust
    // and `a` cannot win, although its route would answer correctly.
    wrongPin.certificate = b.identity().leafDer;
    auto future = start({wrongPin, pinned(b)});
    ASSERT_TRUE(test::waitUntil([&] { return count("api_probe_failure") == 1; }));
    EXPECT_EQ(events()[1], (RecordedEvent{"api_probe_failure", "127.0.0.1", "", "com.quillmere.net code=-1202"}));
    // a's own time-outs are gone once it has failed, which leaves one timer. An early failure does
    // not bring the next probe forward: `b` still waits out its 150 ms.
    awaitTimers(1);  // b's stagger
    time->advance(0.15);
    EXPECT_EQ(urls(test::awaitFuture(future)), (std::vector<std::string>{b.url(), a.url()}));
}

TEST_F(ControlEndpointRouterTest, EveryCandidateComesBackAsOftenAsGiven) {
    plane.route("/v1/billing/plans", plans());
    const Endpoints list = {pinned(a), pinned(b), pinned(a)};
    // The race moves the one winning entry to the front and leaves the rest in the given order, so
    // a, b, a looks unchanged. The second call is answered from memory, where both entries with
    // the winner's URL come before `b`: a, a, b.
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{a.url(), b.url(), a.url()}));
    EXPECT_EQ(urls(order(list)), (std::vector<std::string>{a.url(), a.url(), b.url()}));
}

TEST_F(ControlEndpointRouterTest, CandidatesComeFromTheDirectoryStep) {
    plane.route("/v1/billing/plans", plans());
    std::atomic<int> calls{0};
    // Directory entry points carry no pin: the router's trust knows b's certificate.
    router = makeRouter(
        [&calls, entry = unpinned(b.url())](Endpoints list) {
            // Calling a separate coroutine copies `entry` into that coroutine's frame. A lambda
            // that was itself the coroutine would read its captures through the lambda object,
            // which might be gone by the time it resumes.
            return withDirectoryEntry(entry, &calls, std::move(list));
        },
        TrustAnchors::certificates({b.identity().leafDer}));
    // The result also holds the entry added by the step, not just what the caller passed. It is
    // first in the merged list, so it is probed first and wins before `a` is asked.
    EXPECT_EQ(urls(order({pinned(a)})), (std::vector<std::string>{b.url(), a.url()}));
    EXPECT_EQ(calls, 1);
    // A loopback list never reaches the step.
    order({unpinned("http://127.0.0.1:1/")});
    EXPECT_EQ(calls, 1);
}

TEST_F(ControlEndpointRouterTest, EventsReachTheSupportJournalThroughTheProgramsSink) {
    namespace Report = SupportConnectionReport;
    store.save(Report::Marker{"R", time->now()}, SharedSecureStore::Account::supportDiagnosticMarker);
    ControlEndpointRouter::Options options;
    options.executor = runtime.executor();
    options.timers = &runtime.timers();
    options.epoch = epoch;
    options.defaults = defaults();
    // The recorder owns the sink through a shared pointer, so the sink lives as long as any copy
    // of the recorder. This router bypasses the fixture's recorder, so `events()` stays empty
    // here.
    options.recorder = [sink = std::make_shared<SupportReport>(store, time)](
                           std::string_view stage, std::string_view node, std::string_view transport,
                           std::string_view detail) { sink->record(stage, node, transport, detail); };
    router = ControlEndpointRouter::create(options);
    plane.route("/v1/billing/plans", plans());
    order({pinned(a)});
    // Reads the journal back from the secure store and not from the sink, which shows that the
    // events were really saved.
    const auto journal = store.load<Report::Journal>(Report::journalAccount(store));
    ASSERT_TRUE(journal);
    std::vector<std::string> stages;
    for (const auto& e : journal->events) stages.push_back(e.stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"api_selection", "api_probe", "api_selected"}));
}

TEST_F(ControlEndpointRouterTest, RouteKeyCoversOrderAndCertificates) {
    const Endpoint x = unpinned("https://a.example/");
    Endpoint y = unpinned("https://b.example/v1/control");
    const std::string key = ControlEndpointRouter::routeKey({x, y});
    // Each entry contributes its URL, "#" and its certificate in Base64, joined by "|", and the
    // SHA-256 of that text ends the key. Without a certificate nothing follows the "#".
    EXPECT_EQ(key, "quillmere.api-route." + sha256Hex(std::string("https://a.example/#|https://b.example/v1/control#")));
    // The same entries in another order give another key, and so a separate race, remembered
    // winner and stored route.
    EXPECT_NE(ControlEndpointRouter::routeKey({y, x}), key);
    // The bytes 1, 2, 3 are "AQID" in Base64, so changing a pin alone changes the key and leaves
    // the route stored under the old one unused.
    y.certificate = Bytes{1, 2, 3};
    EXPECT_EQ(ControlEndpointRouter::routeKey({x, y}),
              "quillmere.api-route." + sha256Hex(std::string("https://a.example/#|https://b.example/v1/control#AQID")));
}

}  // namespace
}  // namespace qm
