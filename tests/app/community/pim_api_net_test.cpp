/*
 * Runs the community client against a fake control plane with two listening endpoints, a and b,
 * and checks what is sent, when a failed attempt moves on to the next endpoint, and which error
 * the caller gets. A test first sets the replies, for one endpoint or for both, then runs the
 * client's coroutine and reads back the recorded requests, the arrivals per endpoint and the
 * endpoints the router was told to forget. The photo cache takes part as well, since a 401 or a
 * deleted post must remove photos from it. Time-outs run on virtual time, which a test may advance
 * only after the request has arrived.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "app/community/model/pim_path.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "tests/app/community/community_fixture.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "devservice/peers/fake_community.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
using test::FakeReply;
using Json = json::Json;

// Sends with the fixture's endpoints and token, so a test that changes `endpoints` changes the
// next request. `get` and `post` return the raw reply body; tests of decoding call `request`
// instead.
class PimAPITest : public ::testing::Test, public test::CommunityFixture {
protected:
    // The client adds this prefix itself: routes on the fake and recorded targets contain it,
    // paths passed to the client do not.
    static constexpr const char* base = "/v1/access/cats/";

    // The `false` after the query is the photo flag, which the time-out tests set to get the
    // longer limits.
    asio::awaitable<std::string> get(std::string path, PimQuery query = {}) {
        return api().send(std::move(path), "GET", std::nullopt, "application/json", std::move(query), false, endpoints,
                          token);
    }
    asio::awaitable<std::string> post(std::string path, std::string body = "{}") {
        return api().send(std::move(path), "POST", std::move(body), "application/json", {}, false, endpoints, token);
    }
    // A photo stored in the cache under the fixture's token.
    void cachePhoto(const std::string& path, const Bytes& photo) {
        // The captures of a coroutine lambda live in the lambda and not in the coroutine frame, so
        // `load` has to stay in scope until `run` returns.
        auto load = [photo]() -> asio::awaitable<Bytes> { co_return photo; };
        run(cache->data(token, path, load));
    }
    // Asks the cache for the photo with a loader that records being called: no call means a hit. A
    // miss has a side effect, because the 8 x 8 photo it loads is then stored and a second
    // question about the same path would answer true. Ask once after each change.
    bool cached(const std::string& path) {
        bool loaded = false;
        auto load = [&loaded]() -> asio::awaitable<Bytes> {
            loaded = true;
            co_return test::jpegOf(8, 8);
        };
        run(cache->data(token, path, load));
        return !loaded;
    }
    static std::vector<std::string> headerNames(const test::ReceivedRequest& request) {
        std::vector<std::string> names;
        for (const auto& [name, value] : request.headers) {
            // Host depends on the listener and Content-Length on the body, so both are left out;
            // whatever else the client sends must be in the expected list.
            if (name != "Host" && name != "Content-Length") names.push_back(name + ": " + value);
        }
        return names;
    }
};

TEST_F(PimAPITest, SendsExactlyItsHeadersAndAQueryThatReachesTheServiceUnchanged) {
    plane.route(std::string(base) + "posts", FakeReply::json(R"({"posts":[],"next":""})"));
    plane.route(std::string(base) + "block", FakeReply::json(R"({"ok":true})"));
    // The fake is keyed by the encoded path. The slash, question mark, hash and final dot of the
    // id are escaped, so the id stays a single path segment.
    plane.route(std::string(base) + "avatars/a%2Fb%3Fc%23d%2E", FakeReply::json("img"));

    // These values hold characters that would change the query if sent bare: `&` and `=` would
    // split it, `#` would end it, and `+` is often read as a space.
    run(get("posts", {{"q", "кот & co=1#x"}, {"mood", "Все"}, {"before", "a+b%"}}));
    run(get("posts"));
    run(api().request<PimOK>("block", "POST", Json::object()));
    // `img` is no image, yet this call succeeds: `loadImageData` returns the bytes as they came
    // and does not check that they form a photo.
    run(api().loadImageData(PimPath::avatar("a/b?c#d."), endpoints, token));

    const auto seen = plane.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Escapes are made per UTF-8 byte, so the Cyrillic `к` becomes `%D0%BA`, and a space becomes
    // `%20` rather than a plus.
    EXPECT_EQ(seen[0].target, "/v1/access/cats/posts?q=%D0%BA%D0%BE%D1%82%20%26%20co%3D1%23x&mood=%D0%92%D1%81%D0%B5"
                              "&before=a%2Bb%25");
    // An empty query leaves no trailing question mark.
    EXPECT_EQ(seen[1].target, "/v1/access/cats/posts");
    EXPECT_EQ(seen[2].target, "/v1/access/cats/block");
    EXPECT_EQ(seen[3].target, "/v1/access/cats/avatars/a%2Fb%3Fc%23d%2E");

    using Names = std::vector<std::string>;
    EXPECT_EQ(headerNames(seen[0]), (Names{"Cache-Control: no-cache", "Authorization: Bearer device-token"}));
    EXPECT_EQ(headerNames(seen[2]), (Names{"Cache-Control: no-cache", "Authorization: Bearer device-token",
                                           "Content-Type: application/json"}));
    EXPECT_EQ(seen[2].body, "{}");
    // A photo download: no no-cache header, and no body so no content type.
    EXPECT_EQ(headerNames(seen[3]), (Names{"Authorization: Bearer device-token"}));
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[2].method, "POST");
}

TEST_F(PimAPITest, OnlyRepeatableRequestsGoOnToTheNextEndpoint) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        FakeReply first;
        std::optional<std::string> errorText;  // none: the second endpoint's answer is the result
        // Without a status no HTTP answer was received, and the error then belongs to `OstaError`
        // instead of `AccessAPIError`.
        std::optional<std::int64_t> status;
        bool secondContacted;
        bool firstForgotten;
    };
    // A GET may be sent again after any of these failures. For `block` and `report` a lost
    // connection does not tell whether the service has already acted, so the request ends at the
    // first endpoint, with the service's own message where it gave one.
    const Case cases[] = {
        {"GET after a lost connection", "GET", "posts", FakeReply::closeWithoutAnswer(), {}, {}, true, true},
        {"GET after a 503", "GET", "posts", FakeReply::json(R"({"error":"x"})", 503), {}, {}, true, true},
        {"GET after an answer that is no HTTP", "GET", "posts", FakeReply::notHTTP(), {}, {}, true, true},
        {"POST after a lost connection", "POST", "block", FakeReply::closeWithoutAnswer(),
         std::string(PimTexts::sendFailed), {}, false, true},
        {"POST after a 503", "POST", "block", FakeReply::json(R"({"error":"Сервер занят"})", 503),
         std::string("Сервер занят"), 503, false, true},
        {"POST after a 500 without a message", "POST", "report", FakeReply::json("oops", 500),
         std::string(PimTexts::requestFailed), 500, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The router and the plane are shared by the rows, so the forgotten list is cleared and
        // arrivals are compared with the count before the row.
        router->forgotten.clear();
        const auto secondBefore = arrivals(b);
        const std::string path = std::string(base) + c.path;
        plane.route(a, path, c.first);
        // b would answer with success in each row, so an error result also shows that its answer
        // was not used.
        plane.route(b, path, FakeReply::json(R"({"ok":true})"));
        auto work = std::string(c.method) == "GET" ? get(c.path) : post(c.path);
        if (!c.errorText) {
            EXPECT_EQ(run(std::move(work)), R"({"ok":true})");
        } else {
            const Error error = failureOf(std::move(work));
            EXPECT_EQ(error.text(), *c.errorText);
            EXPECT_EQ(error.status(), c.status);
            EXPECT_EQ(error.domain(), c.status ? AccessAPIError::domain : OstaError::domain);
        }
        EXPECT_EQ(arrivals(b) > secondBefore, c.secondContacted);
        // The failing endpoint is reported to the router even when the request itself is not
        // repeated, so later requests can avoid it.
        EXPECT_EQ(router->forgottenNow(), c.firstForgotten ? std::vector<std::string>{a.url()} : std::vector<std::string>{});
    }
}

TEST_F(PimAPITest, WhenNoEndpointIsLeftTheTextSaysWhetherAPublishMayBeRepeated) {
    plane.route(std::string(base) + "posts", FakeReply::closeWithoutAnswer());
    EXPECT_EQ(failureOf(get("posts")).text(), PimTexts::unreachable);
    // The GET above has left its own requests in the record; the publish is looked up from here
    // on.
    const auto before = plane.requests().size();
    // A publish gets its own text because a lost answer leaves open whether the post was made.
    EXPECT_EQ(failureOf(post("posts", "form")).text(), PimTexts::publishUnconfirmed);
    // The publish went to both endpoints with the same body.
    const auto seen = plane.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].listener, a.authority());
    EXPECT_EQ(seen[before + 1].listener, b.authority());
    EXPECT_EQ(seen[before + 1].body, "form");
}

TEST_F(PimAPITest, AnEmptyOrRefusedCandidateListFailsWithoutARequest) {
    // With no candidates the texts are the same as when each candidate has failed.
    endpoints.clear();
    EXPECT_EQ(failureOf(get("posts")).text(), PimTexts::unreachable);
    EXPECT_EQ(failureOf(post("posts", "form")).text(), PimTexts::publishUnconfirmed);
    endpoints = {pinned(a)};
    router->failure = AccessAPIError::unavailable();
    // The router's refusal is the same text for every request, publishing included.
    EXPECT_EQ(failureOf(get("posts")).text(), PimTexts::unreachable);
    EXPECT_EQ(failureOf(post("posts", "form")).text(), PimTexts::unreachable);
    // An endpoint without a host is skipped.
    router->failure.reset();
    // A relative URL parses but has no host, so the list is not empty and still offers nothing to
    // connect to.
    endpoints = {AccessAPI::Endpoint{*Url::parse("/relative"), std::nullopt}};
    EXPECT_EQ(failureOf(get("posts")).text(), PimTexts::unreachable);
    // Holds for the five failures above together: none of them sent anything.
    EXPECT_TRUE(plane.requests().empty());
}

TEST_F(PimAPITest, EveryStatusButTwoHundredIsARejectionAndRedirectsAreNotFollowed) {
    struct Case {
        FakeReply reply;
        int status;
        std::string text;
    };
    // 201 and 204 count as rejections although they are 2xx. The text comes from the `error` field
    // of the reply if there is one, even at 201; an empty body or a `message` field gives the
    // general text. The redirect points at b, so following it would show up as an arrival there.
    const Case cases[] = {
        {FakeReply::json("", 201), 201, std::string(PimTexts::requestFailed)},
        {FakeReply::json("", 204), 204, std::string(PimTexts::requestFailed)},
        {FakeReply::json(R"({"error":"Уже есть"})", 201), 201, "Уже есть"},
        {FakeReply::redirect(b.url("/v1/access/cats/posts"), 302), 302, std::string(PimTexts::requestFailed)},
        {FakeReply::json(R"({"error":"Пост удалён"})", 404), 404, "Пост удалён"},
        {FakeReply::json(R"({"message":"x"})", 400), 400, std::string(PimTexts::requestFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        plane.route(a, std::string(base) + "posts", c.reply);
        const Error error = failureOf(get("posts"));
        EXPECT_EQ(error.domain(), AccessAPIError::domain);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.text(), c.text);
    }
    // Checked after the whole table: these statuses are final answers, so even a GET does not go
    // on to b, unlike after the 503 in the earlier test.
    EXPECT_EQ(arrivals(b), 0u);
}

TEST_F(PimAPITest, AnAnswer401EmptiesThePhotoCacheFirst) {
    // The cached photo has nothing to do with the profile request below, so its removal shows that
    // the whole cache is emptied.
    cachePhoto("posts/p1/image", test::jpegOf(16, 16));
    plane.route(std::string(base) + "profile", FakeReply::json(R"({"error":"Войдите снова"})", 401));
    const Error error = failureOf(api().request<PimProfileResponse>("profile", "GET"));
    EXPECT_EQ(error.status(), 401);
    EXPECT_EQ(error.text(), "Войдите снова");
    // Read straight after the failure reached the caller, so memory and folder must have been
    // emptied before the error was passed on.
    EXPECT_EQ(run(cache->stats()).memoryEntries, 0u);
    EXPECT_FALSE(std::filesystem::exists(cache->root()));
}

TEST_F(PimAPITest, RepliesAreCappedAtTheirLimitWhileTheyArrive) {
    // At the cap and one over, for JSON and photos; over the cap is a failed
    // transfer: a GET goes on, a POST ends.
    plane.route(a, std::string(base) + "posts", FakeReply::ofSize(PimAPI::replyLimit));
    // A body of exactly the limit is still delivered whole.
    EXPECT_EQ(run(get("posts")).size(), PimAPI::replyLimit);
    plane.route(a, std::string(base) + "posts", FakeReply::ofSize(PimAPI::replyLimit + 1));
    plane.route(b, std::string(base) + "posts", FakeReply::json("{}"));
    EXPECT_EQ(run(get("posts")), "{}");
    plane.route(a, std::string(base) + "block", FakeReply::ofSize(PimAPI::replyLimit + 1));
    EXPECT_EQ(failureOf(post("block")).text(), PimTexts::sendFailed);

    plane.route(a, std::string(base) + "posts/p/image", FakeReply::ofSize(PimAPI::imageReplyLimit));
    EXPECT_EQ(run(api().loadImageData("posts/p/image", endpoints, token)).size(), PimAPI::imageReplyLimit);
    // Both endpoints must send too much here: with a good reply from b the GET would go on to it
    // and succeed.
    for (const auto* listener : {&a, &b}) {
        plane.route(*listener, std::string(base) + "posts/p/image", FakeReply::ofSize(PimAPI::imageReplyLimit + 1));
    }
    EXPECT_EQ(failureOf(api().loadImageData("posts/p/image", endpoints, token)).text(), PimTexts::unreachable);

    // Bodies without end, chunked or over a declared length beyond the cap,
    // and a slow one: reading stops at the cap instead of waiting for the end.
    plane.route(a, std::string(base) + "support", FakeReply::endless());
    plane.route(b, std::string(base) + "support", FakeReply::endless(PimAPI::imageReplyLimit + 1));
    EXPECT_EQ(failureOf(api().loadImageData("support", endpoints, token)).text(), PimTexts::unreachable);
    // The body exceeds the limit by 300,000 bytes and comes in pieces of 256 KiB a millisecond
    // apart, so the limit is crossed in the middle of the transfer.
    FakeReply slow = FakeReply::ofSize(PimAPI::replyLimit + 300'000);
    plane.route(a, std::string(base) + "block", slow.slowly(256 * 1024, 0.001));
    EXPECT_EQ(failureOf(post("block")).text(), PimTexts::sendFailed);
}

TEST_F(PimAPITest, TheFallbackHostIsLeftOutOfLargeBodiesAndOfEveryRequestOfTheJsonLayer) {
    // b stands for the control plane's numeric entry point.
    const PimAPI client = apiWith([](PimServices& s) { s.fallbackHost = "127.0.0.2"; });
    plane.route(std::string(base) + "report", FakeReply::json(R"({"ok":true})"));
    plane.route(std::string(base) + "posts", FakeReply::json(R"({"posts":[],"next":""})"));
    const std::vector<AccessAPI::Endpoint> onlyFallback = {pinned(b)};

    run(client.send("posts", "GET", std::nullopt, "application/json", {}, false, onlyFallback, token));
    // A body of exactly the limit may still go to the fallback host.
    run(client.send("report", "POST", std::string(PimAPI::fallbackBodyLimit, 'x'), "application/json", {}, false,
                    onlyFallback, token));
    EXPECT_EQ(arrivals(b), 2u);
    // One byte more and the fallback host is skipped. As it was the sole candidate, nothing was
    // sent, so this POST fails as unreachable and not with the text for a failed sending.
    EXPECT_EQ(failureOf(client.send("report", "POST", std::string(PimAPI::fallbackBodyLimit + 1, 'x'),
                                    "application/json", {}, false, onlyFallback, token))
                  .text(),
              PimTexts::unreachable);
    EXPECT_EQ(arrivals(b), 2u);

    // The fallback host comes first in the list, yet `request` passes it over and reaches a. The
    // same GET made with `send` above did use it.
    endpoints = {pinned(b), pinned(a)};
    run(client.request<PimFeedResponse>("posts", "GET"));
    EXPECT_EQ(arrivals(b), 2u);
    EXPECT_EQ(arrivals(a), 1u);
}

TEST_F(PimAPITest, CancellingTheCallerEndsTheAttemptWithoutAText) {
    plane.route(std::string(base) + "posts", FakeReply::stall());
    // A cancellation signal is not thread-safe: it has to be emitted on the strand the coroutine
    // runs on, hence the strand here and the post below.
    const auto strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> ended;
    asio::co_spawn(strand, get("posts"),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr error, std::string) {
                       ended.set_value(error);
                   }));
    // Cancelling before the request has arrived would test a request that never started instead of
    // an attempt under way.
    ASSERT_TRUE(test::waitUntil([&] { return arrivals(a) == 1; }));
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    auto future = ended.get_future();
    const auto error = test::awaitFuture(future);
    EXPECT_TRUE(isCancellation(error));
    // A cancelled GET is not treated as a failed one: b is not tried, although a GET is
    // repeatable, and a is not reported to the router as bad.
    EXPECT_EQ(arrivals(b), 0u);
    EXPECT_TRUE(router->forgottenNow().empty());
}

TEST_F(PimAPITest, AStalledAttemptEndsAfterItsIdleTimeOut) {
    struct Case {
        const char* name;
        bool image;
        const char* method;
        // Seconds of virtual time without progress after which the attempt must end.
        double idle;
    };
    const Case cases[] = {{"GET", false, "GET", 15}, {"photo", true, "GET", 20}, {"POST", false, "POST", 55}};
    // With a single endpoint the time-out ends the request, instead of sending the GETs on to b
    // with a new time-out.
    endpoints = {pinned(a)};
    plane.route(std::string(base) + "slow", FakeReply::stall());
    std::size_t arrived = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto future = test::spawnFuture(
            runtime.executor(),
            api().send("slow", c.method, std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                       "application/json", {}, c.image, endpoints, token));
        // The clock may move only once the request is under way; time advanced earlier would not
        // count towards its time-out. `arrived` carries over because arrivals add up across the
        // rows.
        ASSERT_TRUE(test::waitUntil([&] { return arrivals(a) == arrived + 1; }));
        ++arrived;
        // Stops a tenth of a second short, for the photo at 19.9 of 20 s. The real wait of 50 ms
        // then gives a time-out that fires too early the chance to show.
        time->advance(c.idle - 0.1);
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        time->advance(0.1);
        try {
            test::awaitFuture(future);
            ADD_FAILURE() << "answered";
        } catch (const Error& error) {
            EXPECT_EQ(error.text(), std::string(c.method) == "POST" ? PimTexts::sendFailed : PimTexts::unreachable);
        }
    }
}

// A reply that keeps trickling in never lets the idle time-out end the
// attempt: the overall one does, at 20 s for a GET, 25 s for a photo and
// 60 s for any other method.
TEST_F(PimAPITest, ATricklingReplyEndsAtTheOverallTimeOut) {
    struct Case {
        const char* name;
        bool image;
        const char* method;
        // Seconds of virtual time the whole attempt may take, however steadily bytes arrive.
        double total;
    };
    const Case cases[] = {{"GET", false, "GET", 20}, {"photo", true, "GET", 25}, {"POST", false, "POST", 60}};
    endpoints = {pinned(a)};
    // A byte every 2 ms of real time, far longer than any case takes.
    plane.route(std::string(base) + "trickle", FakeReply::json(std::string(20000, ' ')).slowly(1, 0.002));
    // Lets a few more bytes reach the client, so each step of virtual time
    // starts the idle time-out afresh. What the node has sent may still be on
    // its way (small writes wait for the client's acknowledgement), hence the
    // short real pause; the idle time-out spans three steps.
    auto trickle = [&] {
        const auto sent = plane.bodyBytesSent(a);
        // A failed ASSERT leaves only this lambda and not the test, so the steps after it still
        // run.
        ASSERT_TRUE(test::waitUntil([&] { return plane.bodyBytesSent(a) >= sent + 3; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    std::size_t arrived = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto future = test::spawnFuture(
            runtime.executor(),
            api().send("trickle", c.method,
                       std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt,
                       "application/json", {}, c.image, endpoints, token));
        ASSERT_TRUE(test::waitUntil([&] { return arrivals(a) == arrived + 1; }));
        ++arrived;
        double elapsed = 0;
        // Advances in steps of 5 s, each shorter than the idle time-out, and stops while the last
        // one is still to go. For the GET with 20 s the loop ends at 15; the advance of 4.9 s
        // below leads to 19.9, where the reply must still be pending, and the last 0.1 s reaches
        // the limit.
        for (; elapsed + 5 < c.total; elapsed += 5) {
            trickle();
            time->advance(5);
        }
        trickle();
        time->advance(c.total - 0.1 - elapsed);
        EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        time->advance(0.1);
        try {
            test::awaitFuture(future);
            ADD_FAILURE() << "answered";
        } catch (const Error& error) {
            EXPECT_EQ(error.text(), std::string(c.method) == "POST" ? PimTexts::sendFailed : PimTexts::unreachable);
        }
    }
}

TEST_F(PimAPITest, OptionalRepliesAcceptNull) {
    plane.route(a, std::string(base) + "support/connection", FakeReply::json("null"));
    plane.route(b, std::string(base) + "support/connection", FakeReply::json(R"({"ok":true})"));
    const Json body = {{"state", "connected"}, {"mode", "smart"}};
    // A reply of `null` is a valid answer without a value, so it neither fails nor sends the
    // request on to b.
    EXPECT_FALSE(run(api().request<std::optional<PimOK>>("support/connection", "POST", body)).has_value());
    endpoints = {pinned(b)};
    EXPECT_TRUE(run(api().request<std::optional<PimOK>>("support/connection", "POST", body))->ok);
    // `state` comes before `mode`, as in the object built above and not in alphabetical order: the
    // body keeps the order of insertion.
    EXPECT_EQ(plane.requests()[0].body, R"({"state":"connected","mode":"smart"})");
}

TEST_F(PimAPITest, ADeletedPostLeavesThePhotoCacheBeforeItsReplyIsDecoded) {
    // Sent unescaped, this id would climb out of `posts/`. Encoded, its slashes and dots stay
    // inside one segment, both in the request and in the cache path.
    const std::string id = "a/../b";
    cachePhoto(PimPath::postImage(id), test::jpegOf(16, 16));
    cachePhoto(PimPath::postImage("other"), test::jpegOf(16, 16));

    // A refused deletion leaves the post in place, so its photo must stay cached.
    plane.route(std::string(base) + "posts/a%2F%2E%2E%2Fb/delete", FakeReply::json(R"({"error":"Нельзя"})", 403));
    EXPECT_EQ(failureOf(api().request<PimOK>(PimPath::postDelete(id), "POST", Json::object())).status(), 403);
    EXPECT_TRUE(cached(PimPath::postImage(id)));

    // The status is 200 but the body cannot be decoded. The post is gone all the same, so its
    // photo has to leave the cache before decoding can throw.
    plane.route(std::string(base) + "posts/a%2F%2E%2E%2Fb/delete", FakeReply::json("not json"));
    EXPECT_EQ(failureOf(api().request<PimOK>(PimPath::postDelete(id), "POST", Json::object())).domain(),
              ErrorDomain::json);
    EXPECT_FALSE(cached(PimPath::postImage(id)));
    // Only the deleted post's photo is dropped, not the whole cache as after a 401.
    EXPECT_TRUE(cached(PimPath::postImage("other")));
    EXPECT_EQ(plane.requests().back().target, "/v1/access/cats/posts/a%2F%2E%2E%2Fb/delete");
}

TEST_F(PimAPITest, PhotosComeThroughTheCacheOnceUnderTheirEncodedPath) {
    test::FakeCommunity community(plane);
    const Bytes photo = test::jpegOf(40, 30);
    // The fake stores the photo under the encoded path, so the fetch succeeds only if the client
    // escapes the question mark of `p?1`.
    community.putPhoto("posts/p%3F1/image", std::string(photo.begin(), photo.end()));
    EXPECT_EQ(*run(api().photo(PimPath::postImage("p?1"))), photo);
    EXPECT_EQ(*run(api().photo(PimPath::postImage("p?1"))), photo);
    // The second call was answered from the cache; the caller sees no difference.
    EXPECT_EQ(plane.requests().size(), 1u);
    EXPECT_EQ(plane.requests()[0].target, "/v1/access/cats/posts/p%3F1/image");
}

TEST_F(PimAPITest, APublishAnswered503GoesToTheNextEndpointAndARepeatMakesNoSecondPost) {
    test::FakeCommunity community(plane);
    // Set after the fake community has installed its own replies, and for a alone: b still goes to
    // the community and can create the post.
    plane.route(a, std::string(base) + "posts", FakeReply::json(R"({"error":"busy"})", 503));
    const Bytes jpeg = test::jpegOf(20, 10);
    const CommunityPost post = run(api().publishPost(jpeg, "Барсик", "Спит\r\nна окне", "sleepy", "req-1"));
    // The line break inside the caption must come through the multipart form unchanged, as CR and
    // LF.
    EXPECT_EQ(post.caption, "Спит\r\nна окне");
    EXPECT_EQ(post.mood, "sleepy");
    EXPECT_EQ(router->forgottenNow(), std::vector<std::string>{a.url()});

    const auto published = plane.requests();
    ASSERT_EQ(published.size(), 2u);
    // Identical bodies mean that the form, boundary included, is built once per publish and reused
    // for the next endpoint.
    EXPECT_EQ(published[0].body, published[1].body);
    EXPECT_EQ(published[1].header("Content-Type"),
              "multipart/form-data; boundary=Quillmere-E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

    // A retry of the same post with a fresh boundary: the same post comes back.
    endpoints = {pinned(b)};
    // Without the fixture's UUID source the client makes a boundary of its own, so this body
    // differs from the earlier ones although the request id is the same.
    const PimAPI randomBoundaries = apiWith([](PimServices& s) { s.makeUUID = nullptr; });
    const CommunityPost again = run(randomBoundaries.publishPost(jpeg, "Барсик", "Спит\r\nна окне", "sleepy", "req-1"));
    EXPECT_EQ(again.id, post.id);
    EXPECT_EQ(community.postsCreated(), 1u);
    // The two forms were not the same bytes, so the repeat was not recognised by comparing bodies.
    EXPECT_NE(plane.requests().back().header("Content-Type"), published[1].header("Content-Type"));
}

}  // namespace
}  // namespace qm
