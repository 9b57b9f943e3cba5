/*
 * Checks when a reserve configuration counts as usable and which addresses its URL's host resolves
 * to. The usability tests start from a configuration that barely passes, change it and ask
 * isUsable at a fixed time, including with byte counts that overflow. The lookup tests put the
 * same URLs through the blocking call and the one that answers on an executor, and expect equal
 * results.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/runtime/runtime.hpp"
#include "shared/controlplane/reserve_configuration.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

const Date now = Date::fromUnix(1772366400);

// Sits right at the limits: 100 - 60 - 39 leaves one byte, and the expiry is one second away. Any
// single step for the worse makes it unusable.
ReserveConfiguration usable() {
    ReserveConfiguration r;
    r.enabled = true;
    r.limitBytes = 100;
    r.usedBytes = 60;
    r.reservedBytes = 39;  // one byte left
    r.url = Url::parse("wss://reserve.example/ws");
    r.nodeID = "n1";
    r.ticket = "ticket";
    r.expiresAt = now + 1;
    return r;
}

TEST(ReserveConfiguration, IsUsableOnlyWhenEveryConditionHolds) {
    EXPECT_TRUE(usable().isUsable(now));
    // The changes are plain function pointers, which works because the lambdas capture nothing;
    // `now` is at namespace scope.
    struct Case {
        const char* what;
        void (*change)(ReserveConfiguration&);
    };
    // With 40 reserved, 100 - 60 - 40 is 0 and refused; with 200 used the rest is -139. An expiry
    // equal to `now` is refused, so it must lie strictly later.
    const Case refused[] = {
        {"disabled", [](ReserveConfiguration& r) { r.enabled = false; }},
        {"nothing left", [](ReserveConfiguration& r) { r.reservedBytes = 40; }},
        {"overdrawn", [](ReserveConfiguration& r) { r.usedBytes = 200; }},
        {"no url", [](ReserveConfiguration& r) { r.url.reset(); }},
        {"not wss", [](ReserveConfiguration& r) { r.url = Url::parse("https://reserve.example/ws"); }},
        {"WSS in capitals", [](ReserveConfiguration& r) { r.url = Url::parse("WSS://reserve.example/ws"); }},
        {"no host", [](ReserveConfiguration& r) { r.url = Url::parse("wss:///ws"); }},
        {"user part", [](ReserveConfiguration& r) { r.url = Url::parse("wss://user@reserve.example/ws"); }},
        {"no ticket", [](ReserveConfiguration& r) { r.ticket.reset(); }},
        {"expires now", [](ReserveConfiguration& r) { r.expiresAt = now; }},
        {"no expiry", [](ReserveConfiguration& r) { r.expiresAt.reset(); }},
    };
    for (const auto& c : refused) {
        auto r = usable();
        c.change(r);
        EXPECT_FALSE(r.isUsable(now)) << c.what;
    }
}

TEST(ReserveConfiguration, ServiceNumbersThatOverflowMeanNothingLeft) {
    struct Case {
        std::int64_t limit, used, reserved;
        bool usable;
    };
    // Signed overflow is undefined in C++, so each of the two subtractions has to be checked
    // before its result is used. Negative figures are not refused as such: -5 - (-10) is 5, from
    // which 4 reserved leaves one byte and 5 leaves none.
    const Case cases[] = {
        {INT64_MAX, -1, 0, false},            // limit - used overflows
        {INT64_MIN, 1, 0, false},             // limit - used overflows downwards
        {0, INT64_MIN, 0, false},             // 0 - MIN overflows
        {INT64_MAX, 0, INT64_MIN, false},     // the second subtraction overflows
        {INT64_MAX, 0, INT64_MAX - 1, true},  // large but exact: one byte left
        {-5, -10, 4, true},
        {-5, -10, 5, false},
    };
    for (const auto& c : cases) {
        auto r = usable();
        r.limitBytes = c.limit;
        r.usedBytes = c.used;
        r.reservedBytes = c.reserved;
        EXPECT_EQ(r.isUsable(now), c.usable) << c.limit << " " << c.used << " " << c.reserved;
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A missing URL and a URL without host both give an empty set, not an error. The port is left out
// of the answer, and so are the brackets of an IPv6 host.
TEST(ReserveConfiguration, ResolvedHostAddressesAreNumericTexts) {
    ReserveConfiguration reserve;
    EXPECT_TRUE(reserve.resolvedHostAddresses().empty());
    reserve.url = Url::parse("/v1/reserve");  // no host
    EXPECT_TRUE(reserve.resolvedHostAddresses().empty());
    reserve.url = Url::parse("wss://127.0.0.1:8443/v1/reserve");
    EXPECT_EQ(reserve.resolvedHostAddresses(), std::set<std::string>{"127.0.0.1"});
    reserve.url = Url::parse("wss://[::1]/v1/reserve");
    EXPECT_EQ(reserve.resolvedHostAddresses(), std::set<std::string>{"::1"});
}

TEST(ReserveConfiguration, TheLookupWithoutBlockingAnswersTheSameOnTheExecutor) {
    Runtime runtime{1};
    auto lookUp = [&](std::optional<Url> url) {
        ReserveConfiguration reserve;
        reserve.url = std::move(url);
        std::promise<std::set<std::string>> answer;
        auto future = answer.get_future();
        const auto executor = runtime.executor();
        // The callback writes to the local promise by reference, so lookUp must wait for the
        // future before it returns. It has to be called exactly once, even when there is no host:
        // without a call the wait gets no answer, and a second set_value would throw.
        reserve.resolveHostAddresses(executor, [&answer](std::set<std::string> addresses) {
            answer.set_value(std::move(addresses));
        });
        return test::awaitFuture(future);
    };
    EXPECT_TRUE(lookUp(std::nullopt).empty());
    EXPECT_TRUE(lookUp(Url::parse("/v1/reserve")).empty());
    EXPECT_EQ(lookUp(Url::parse("wss://127.0.0.1:8443/v1/reserve")), std::set<std::string>{"127.0.0.1"});
    EXPECT_EQ(lookUp(Url::parse("wss://[::1]/v1/reserve")), std::set<std::string>{"::1"});
}

}  // namespace
}  // namespace qm
