/*
 * Checks the rules that shape a request before any network is involved: how it is classified, how
 * long an attempt may take, which entry points may carry its body and which URL it goes to. The
 * functions are called directly with literal input, mostly from tables, and share no state.
 */
#include <gtest/gtest.h>

#include "shared/controlplane/access_api_request_rules.hpp"

namespace qm::AccessAPI {
namespace {

// Dereferences the result without a check, so it may be given only text that parses.
Url url(const char* text) { return *Url::parse(text); }

// In these cases a request without a body is always repeatable, and it is bounded unless its path
// belongs to billing or payments. A request with a body is never bounded, and is repeatable only
// for particular paths. Billing is matched by case too: `v1/access/Billing` counts as an ordinary
// bounded read.
TEST(AccessAPIRequestRules, ClassifiesByPathAndBody) {
    struct Case {
        const char* path;
        bool body;
        bool bounded, repeatable, traced;
    };
    const Case cases[] = {
        {"v1/access/config", false, true, true, true},
        {"v1/access/full-tunnel", true, false, true, true},
        {"v1/access/billing/guest", true, false, false, false},
        {"v1/access/billing", false, false, true, false},
        {"v1/billing/plans", false, false, true, false},
        {"v1/customer/payments/history", false, false, true, false},
        {"v1/customer/bonuses", false, true, true, false},
        {"v1/access/cats/support/diagnostics", true, false, true, false},
        {"v1/auth/email/request", true, false, true, false},
        {"v1/auth/email/login", true, false, true, false},
        {"v1/auth/review/login", true, false, false, false},
        {"v1/access/push", true, false, false, false},
        // Equality is exact: a query or another case makes another path.
        {"v1/access/config?x=1", false, true, true, false},
        {"v1/access/full-tunnel?x=1", true, false, false, false},
        {"V1/access/full-tunnel", true, false, false, false},
        {"v1/access/Billing", false, true, true, false},
    };
    for (const auto& c : cases) {
        const auto got = classify(c.path, c.body);
        EXPECT_EQ(got.bounded, c.bounded) << c.path;
        EXPECT_EQ(got.repeatable, c.repeatable) << c.path;
        EXPECT_EQ(got.traced, c.traced) << c.path;
    }
}

TEST(AccessAPIRequestRules, AttemptTimeouts) {
    struct Case {
        const char* path;
        const char* entry;
        bool bounded;
        double left;
        double idle, total;
    };
    // An unbounded attempt ignores `left`, so 0 still gives the full times. A slow path keeps 50
    // and 55 on every entry point, and a trailing slash makes `/v1/control/` an ordinary one. For
    // a bounded request the idle time is the smaller of the entry point's limit and `left`: 9
    // seconds left give 4, and 2.5 give 2.5. The total is `left`, but at least 0.1, as the case
    // with 0.05 shows.
    const Case cases[] = {
        {"v1/access/push", "https://a.example", false, 0, 8, 10},
        {"v1/access/billing/purchase", "https://a.example", false, 0, 50, 55},
        {"v1/customer/payments", "https://a.example", false, 0, 50, 55},
        {"v1/access/push", "https://a.example/v1/control", false, 0, 12, 15},
        {"v1/access/billing/purchase", "https://a.example/v1/control", false, 0, 50, 55},
        {"v1/access/push", "https://a.example/v1/control/", false, 0, 8, 10},
        {"v1/access/config", "https://a.example", true, 9, 4, 9},
        {"v1/access/config", "https://a.example", true, 2.5, 2.5, 2.5},
        {"v1/access/config", "https://a.example", true, 0.05, 0.05, 0.1},
        {"v1/access/config", "https://a.example/v1/control", true, 14, 12, 14},
        {"v1/access/config", "https://a.example/v1/control", true, 5, 5, 5},
    };
    for (const auto& c : cases) {
        const auto t = attemptTimeouts(c.path, url(c.entry), c.bounded, c.left);
        EXPECT_DOUBLE_EQ(t.idle, c.idle) << c.path << " on " << c.entry << " left " << c.left;
        EXPECT_DOUBLE_EQ(t.total, c.total) << c.path << " on " << c.entry << " left " << c.left;
    }
    // Time may already have run out when an attempt is planned. Even then the idle time has to
    // stay above zero.
    EXPECT_GT(attemptTimeouts("v1/access/config", url("https://a.example"), true, -1).idle, 0);
}

TEST(AccessAPIRequestRules, LargeBodiesSkipTheNumericEntryPoint) {
    std::vector<Endpoint> endpoints(3);
    endpoints[0].url = url("https://127.0.0.2:8443/v1/control");
    endpoints[1].url = url("https://a.example");
    endpoints[2].url = url("https://127.0.0.20");
    EXPECT_EQ(endpointsForBody(endpoints, 16'384, "127.0.0.2").size(), 3u);
    const auto large = endpointsForBody(endpoints, 16'385, "127.0.0.2");
    ASSERT_EQ(large.size(), 2u);
    EXPECT_EQ(large[0].url.text(), "https://a.example");
    EXPECT_EQ(large[1].url.text(), "https://127.0.0.20");
    // The result may be empty, so a caller must be ready to have no entry point left.
    EXPECT_TRUE(endpointsForBody({endpoints[0]}, 20'000, "127.0.0.2").empty());
}

TEST(AccessAPIRequestRules, BuildsTheURLOfAnAttempt) {
    struct Case {
        const char* entry;
        const char* path;
        const char* expected;  // nullptr: cannot be built
    };
    // Only the first `?` separates path and query; later ones belong to the query, and an empty
    // query keeps its mark. A space is encoded while an existing escape such as `%2F` is left
    // alone, so nothing is encoded twice. Double slashes survive, and a broken escape in either
    // part means no URL.
    const Case cases[] = {
        {"https://a.example", "v1/x?a=b%20c", "https://a.example/v1/x?a=b%20c"},
        {"https://a.example/", "v1/access/config", "https://a.example/v1/access/config"},
        {"https://127.0.0.2:8443/v1/control", "v1/access/config", "https://127.0.0.2:8443/v1/control/v1/access/config"},
        {"https://a.example", "v1/x?", "https://a.example/v1/x?"},
        {"https://a.example", "v1/x?a=1?b=2", "https://a.example/v1/x?a=1?b=2"},
        {"https://a.example", "v1/a b/c%2Fd", "https://a.example/v1/a%20b/c%2Fd"},
        {"https://a.example", "v1/devices//revoke", "https://a.example/v1/devices//revoke"},
        {"https://a.example", "v1/bad%zz", nullptr},
        {"https://a.example", "v1/x?a=%", nullptr},
    };
    for (const auto& c : cases) {
        const auto built = requestURL(url(c.entry), c.path);
        if (c.expected) {
            ASSERT_TRUE(built) << c.path;
            EXPECT_EQ(built->text(), c.expected) << c.path;
        } else {
            EXPECT_FALSE(built) << c.path;
        }
    }
}

// Here a percent sign is itself encoded, unlike in `requestURL`, so an ID must pass through
// `pathSegment` exactly once. Dots are encoded so that `..` can't be taken as a step up the path.
// Other text is encoded byte by byte in UTF-8: two Cyrillic letters give four escapes.
TEST(AccessAPIRequestRules, PathSegmentKeepsServiceIdsInOneSegment) {
    EXPECT_EQ(pathSegment("dev-01_A~z"), "dev-01_A~z");
    EXPECT_EQ(pathSegment("a/b?c#d"), "a%2Fb%3Fc%23d");
    EXPECT_EQ(pathSegment(".."), "%2E%2E");
    EXPECT_EQ(pathSegment("100%"), "100%25");
    EXPECT_EQ(pathSegment("ид"), "%D0%B8%D0%B4");
    // The two functions have to fit together: the escapes made for the ID must come out of
    // `requestURL` unchanged, neither decoded nor encoded again.
    const auto built = requestURL(url("https://a.example"), "v1/access/billing/devices/" + pathSegment("../x?y") + "/revoke");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->text(), "https://a.example/v1/access/billing/devices/%2E%2E%2Fx%3Fy/revoke");
}

}  // namespace
}  // namespace qm::AccessAPI
