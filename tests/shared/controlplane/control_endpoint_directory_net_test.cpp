/*
 * Tests how a list of control entry points is extended by a signed directory fetched from them. A
 * call to `candidateEndpoints` may start a fetch and wait for it; it returns the directory's
 * entries ahead of the caller's, or the caller's list alone when no directory is in force.
 * Accepted envelopes are cached in the defaults, where a newly made object finds them. The tests
 * advance the fixture's clock by hand to reach refresh, retry, expiry and time-out, and use gates
 * to hold answers back until the expected requests have arrived.
 */
#include <gtest/gtest.h>

#include "shared/controlplane/control_endpoint_directory.hpp"
#include "devservice/peers/entry_directory_signer.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using AccessAPI::Endpoint;
using test::ControlPlaneFixture;
using test::EntryDirectoryDraft;
using test::FakeReply;
using test::fixtureNowUnix;

// Reduces endpoints to their URL text, so comparisons cover order and address but not
// certificates.
std::vector<std::string> urls(const std::vector<Endpoint>& endpoints) {
    std::vector<std::string> out;
    for (const auto& e : endpoints) out.push_back(e.url.text());
    return out;
}

class ControlEndpointDirectoryTest : public ::testing::Test, public ControlPlaneFixture {
protected:
    // Base classes are constructed before members, so `plane` is ready when the listener
    // references are bound.
    ControlEndpointDirectoryTest()
        : first(plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}))),
          second(plane.listen("127.0.0.2", test::ServerIdentity::selfSigned({"127.0.0.2"}))) {
        resource = {pinned(first), pinned(second)};
        // A test that needs another list or key writes again before it makes its directory.
        writeControl(resource, directoryKeys.publicKey);
    }

    // Each call makes a fresh object over the same defaults, much like a restart: the cached
    // envelope carries over, the wait after a failed fetch does not.
    std::shared_ptr<ControlEndpointDirectory> makeDirectory() {
        return ControlEndpointDirectory::create(runtime.executor(), runtime.timers(), runtime.sharedClock(),
                                                defaults(), resources());
    }
    // Blocks until the call is done, including a fetch it waits for. While a gate is shut, use it
    // just to show that a call does not wait.
    std::vector<std::string> candidates(ControlEndpointDirectory& directory) {
        return urls(test::runCoroutine(runtime.executor(), directory.candidateEndpoints(resource)));
    }
    // Counts requests at all listeners together, so one round that asks both entry points adds
    // two.
    std::size_t fetches() const { return plane.requests("/api-entrypoints.json").size(); }
    void serve(const Bytes& envelope) { plane.route("/api-entrypoints.json", FakeReply::json(toString(envelope))); }

    test::Ed25519KeyPair directoryKeys = test::Ed25519KeyPair::generate();
    test::FakeControlPlane::Listener& first;
    test::FakeControlPlane::Listener& second;
    std::vector<Endpoint> resource;
    // The second listener's URL without its trailing "/", as a directory lists it.
    std::string secondInDirectory() const { return second.url(""); }
};

TEST_F(ControlEndpointDirectoryTest, WithoutAUsableKeyTheListStaysAndNothingIsFetched) {
    serve(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example"}).sign(directoryKeys));
    // No key at all, then one of 31 bytes where Ed25519 needs 32.
    for (const auto& key : std::vector<std::optional<Bytes>>{std::nullopt, Bytes(31, 7)}) {
        writeControl(resource, key);
        auto directory = makeDirectory();
        EXPECT_EQ(candidates(*directory), urls(resource));
    }
    writeFile("Control.json", toBytes("{not json"));
    EXPECT_EQ(candidates(*makeDirectory()), urls(resource));
    // Covers all three set-ups, the unreadable file included, although a good envelope was on
    // offer throughout.
    EXPECT_EQ(fetches(), 0u);
}

TEST_F(ControlEndpointDirectoryTest, AcceptedDirectoryIsMergedCachedAndRefetchedAfter600Seconds) {
    const Bytes envelope =
        EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example", secondInDirectory()}).sign(directoryKeys);
    // A resource entry written without the trailing "/" gives way to the
    // directory's unpinned entry of the same URL text.
    resource[1] = pinned(second, "");
    // The answers wait until both entry points have been asked.
    auto gate = std::make_shared<test::Gate>();
    auto reply = FakeReply::json(toString(envelope));
    plane.route("/api-entrypoints.json", reply.after(gate));
    auto directory = makeDirectory();
    // Directory entries come first, in their own order. The second resource entry has the same
    // text as one of them and is dropped, which leaves the first.
    const std::vector<std::string> merged = {"https://d1.example", secondInDirectory(), first.url()};
    auto fetched = test::spawnFuture(runtime.executor(), directory->candidateEndpoints(resource));
    // Without the gate, the first good answer could end the race before the other request was
    // counted.
    ASSERT_TRUE(test::waitUntil([&] { return fetches() == 2; }));
    gate->open();
    EXPECT_EQ(urls(test::awaitFuture(fetched)), merged);
    const std::size_t afterFirst = 2;
    // The envelope is cached byte for byte, signature included, so it can be verified again when
    // read back.
    EXPECT_EQ(defaults().data(ControlEndpointDirectory::defaultsKey).value, envelope);

    // In force and fresh: no traffic until 600 seconds after the fetch started.
    time->advance(599);
    EXPECT_EQ(candidates(*directory), merged);
    EXPECT_EQ(fetches(), afterFirst);
    // 599 + 1 = 600 s, so the refresh is due, and this time both entry points answer with an
    // error.
    time->advance(1);
    plane.route("/api-entrypoints.json", FakeReply::json("{}", 500));
    EXPECT_EQ(candidates(*directory), merged) << "a failed refresh keeps the directory in force";
    EXPECT_EQ(fetches(), afterFirst + 2);
}

TEST_F(ControlEndpointDirectoryTest, FailedFetchIsRetriedAfter30Seconds) {
    // An error status counts as a failed fetch. With no directory in force the next try is due
    // after 30 s, not 600: nothing at 29.9 s, a request at 29.9 + 0.1.
    plane.route("/api-entrypoints.json", FakeReply::json(R"({"error":"no"})", 404));
    auto directory = makeDirectory();
    EXPECT_EQ(candidates(*directory), urls(resource));
    EXPECT_EQ(fetches(), 2u);
    time->advance(29.9);
    EXPECT_EQ(candidates(*directory), urls(resource));
    EXPECT_EQ(fetches(), 2u);
    time->advance(0.1);
    serve(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example"}).sign(directoryKeys));
    EXPECT_EQ(candidates(*directory), (std::vector<std::string>{"https://d1.example", first.url(), second.url()}));
    // No exact count here: the first good answer ends the race, and the other request may or may
    // not have arrived by then.
    EXPECT_GT(fetches(), 2u);
}

TEST_F(ControlEndpointDirectoryTest, CachedDirectoryIsUsedWhileItVerifiesAndDropsOutWhenItExpires) {
    auto draft = EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example"});
    draft.payload["expiresAt"] = fixtureNowUnix + 100;
    // Put in place before the object is made, as if left by an earlier run.
    defaults().setData(ControlEndpointDirectory::defaultsKey, draft.sign(directoryKeys));
    plane.route("/api-entrypoints.json", FakeReply::closeWithoutAnswer());

    // The first ordering waits for a fetch even with a cached directory in
    // force, and merges the cached one when the fetch fails.
    auto directory = makeDirectory();
    const std::vector<std::string> merged = {"https://d1.example", first.url(), second.url()};
    EXPECT_EQ(candidates(*directory), merged);
    EXPECT_EQ(fetches(), 2u);
    // More than 30 s have passed since the failed fetch, yet no other starts: while a directory is
    // in force the short retry does not apply. One second of its 100 is left.
    time->advance(99);
    EXPECT_EQ(candidates(*directory), merged);
    EXPECT_EQ(fetches(), 2u);
    // Expired: out at once, and a fetch starts as 30 seconds have passed.
    time->advance(1);
    EXPECT_EQ(candidates(*directory), urls(resource));
    EXPECT_EQ(fetches(), 4u);
    // The expired cache stays in the defaults; it is only not used.
    EXPECT_TRUE(defaults().data(ControlEndpointDirectory::defaultsKey).value);
}

TEST_F(ControlEndpointDirectoryTest, SizeCapAppliesToFetchedAndCachedDirectories) {
    const auto draft = EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example"});
    serve(draft.signPaddedTo(directoryKeys, 16'385));
    // One byte over the limit, so the envelope is refused although its signature is good.
    EXPECT_EQ(candidates(*makeDirectory()), urls(resource));

    // The same oversize envelope in the cache is ignored, not deleted.
    defaults().setData(ControlEndpointDirectory::defaultsKey, draft.signPaddedTo(directoryKeys, 16'385));
    // Keeps the network from supplying a directory, so the cached one alone is judged.
    plane.route("/api-entrypoints.json", FakeReply::ofSize(1'000'000));
    EXPECT_EQ(candidates(*makeDirectory()), urls(resource));
    // The unchanged size also shows that the refused answer did not overwrite the cache.
    EXPECT_EQ(defaults().data(ControlEndpointDirectory::defaultsKey).value->size(), 16'385u);

    serve(draft.signPaddedTo(directoryKeys, 16'384));
    // Made anew, the object fetches straight away; one that had just failed would hold off for 30
    // s.
    EXPECT_EQ(candidates(*makeDirectory()), (std::vector<std::string>{"https://d1.example", first.url(), second.url()}));
}

TEST_F(ControlEndpointDirectoryTest, RefetchMayNotLowerTheVersion) {
    serve(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://v5.example"}, 5).sign(directoryKeys));
    auto directory = makeDirectory();
    // The directory's entry stands at the front, so it tells which version is in force.
    EXPECT_EQ(candidates(*directory).front(), "https://v5.example");

    time->advance(600);
    // Signed and in date, but lower than the version in force, so version 5 stays.
    serve(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://v4.example"}, 4).sign(directoryKeys));
    EXPECT_EQ(candidates(*directory).front(), "https://v5.example");

    time->advance(600);
    // An equal version is enough: 5 may replace 5 with other contents.
    serve(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://v5b.example"}, 5).sign(directoryKeys));
    EXPECT_EQ(candidates(*directory).front(), "https://v5b.example");
}

TEST_F(ControlEndpointDirectoryTest, FetchAsksTheFirstFourAtOnceAndTheFirstGoodAnswerWins) {
    auto& third = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    auto& fourth = plane.listen("127.0.0.2", test::ServerIdentity::selfSigned({"127.0.0.2"}));
    auto& fifth = plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    // Five entries, one more than a fetch asks, so the last must stay untouched.
    resource = {pinned(first), pinned(second), pinned(third), pinned(fourth), pinned(fifth)};
    writeControl(resource, directoryKeys.publicKey);
    // Only the third answers; the others never do. The race ends with the
    // third's answer without waiting for any time-out.
    // The third's answer waits until all four requests have arrived.
    auto gate = std::make_shared<test::Gate>();
    plane.route("/api-entrypoints.json", FakeReply::stall());
    auto good = FakeReply::json(toString(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example"})
                                             .sign(directoryKeys)));
    // The route for one listener takes precedence over the general stall above.
    plane.route(third, "/api-entrypoints.json", good.after(gate));
    auto directory = makeDirectory();
    auto result = test::spawnFuture(runtime.executor(), directory->candidateEndpoints(resource));
    ASSERT_TRUE(test::waitUntil([&] { return fetches() == 4; }));
    gate->open();
    EXPECT_EQ(urls(test::awaitFuture(result)).front(), "https://d1.example");
    EXPECT_EQ(fetches(), 4u);
    // The fetch goes out without credentials and tells caches on the way not to answer without
    // revalidating.
    for (const auto& request : plane.requests("/api-entrypoints.json")) {
        EXPECT_NE(request.listener, fifth.authority());
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_FALSE(request.header("Authorization"));
    }
}

TEST_F(ControlEndpointDirectoryTest, StalledFetchEndsWithItsTimeOut) {
    plane.route("/api-entrypoints.json", FakeReply::stall());
    auto directory = makeDirectory();
    auto result = test::spawnFuture(runtime.executor(), directory->candidateEndpoints(resource));
    ASSERT_TRUE(test::waitUntil([&] { return fetches() == 2; }));
    time->advance(1.7);
    // Gives an early finish 50 ms of real time to show itself. Together with the next step this
    // puts the time-out above 1.7 s and at 1.8 s or less of fixture time.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    time->advance(0.1);
    EXPECT_EQ(urls(test::awaitFuture(result)), urls(resource));
}

TEST_F(ControlEndpointDirectoryTest, CallersDuringAFetchUseTheListWithoutJoiningIt) {
    auto gate = std::make_shared<test::Gate>();
    auto reply = FakeReply::json(toString(EntryDirectoryDraft::valid(fixtureNowUnix, {"https://d1.example"})
                                              .sign(directoryKeys)));
    plane.route("/api-entrypoints.json", reply.after(gate));
    auto directory = makeDirectory();
    auto waiting = test::spawnFuture(runtime.executor(), directory->candidateEndpoints(resource));
    ASSERT_TRUE(test::waitUntil([&] { return fetches() == 2; }));
    // Returns while the gate is still shut. If this call joined the fetch, it would block before
    // the line that opens the gate.
    EXPECT_EQ(candidates(*directory), urls(resource));
    gate->open();
    EXPECT_EQ(urls(test::awaitFuture(waiting)).front(), "https://d1.example");
    EXPECT_EQ(fetches(), 2u);
}

// Needs no fixture, since the merge is a static function of the two lists.
TEST(ControlEndpointDirectoryMerge, DirectoryFirstResourceDuplicatesDroppedAtMostTwelve) {
    auto list = [](const std::string& prefix, int count) {
        std::vector<Endpoint> out;
        for (int i = 0; i < count; ++i) out.push_back(ControlPlaneFixture::unpinned(prefix + std::to_string(i)));
        return out;
    };
    auto directory = list("https://d", 8);
    auto resource = list("https://r", 5);
    // Same URL as the directory's fourth entry, but pinned. The directory's entry must win, so the
    // merged one has no certificate.
    resource[1] = ControlPlaneFixture::unpinned("https://d3");
    resource[1].certificate = Bytes{1, 2, 3};
    resource.push_back(resource[0]);  // repeated within the resource list: both stay
    // Eight directory entries and r0, r2, r3, r4 make 12, the limit, so the repeated r0 at the end
    // is cut.
    const auto merged = ControlEndpointDirectory::mergedEndpoints(resource, directory);
    EXPECT_EQ(urls(merged), (std::vector<std::string>{"https://d0", "https://d1", "https://d2", "https://d3",
                                                      "https://d4", "https://d5", "https://d6", "https://d7",
                                                      "https://r0", "https://r2", "https://r3", "https://r4"}));
    EXPECT_FALSE(merged[3].certificate);
    // With one directory entry, 1 + 6 = 7 stays under the limit and the second r0 shows. This time
    // d3 stays too, as the directory does not list it.
    const auto small = ControlEndpointDirectory::mergedEndpoints(resource, list("https://d", 1));
    EXPECT_EQ(urls(small), (std::vector<std::string>{"https://d0", "https://r0", "https://d3", "https://r2",
                                                     "https://r3", "https://r4", "https://r0"}));
}

}  // namespace
}  // namespace qm
