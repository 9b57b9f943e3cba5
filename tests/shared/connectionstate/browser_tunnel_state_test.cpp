/*
 * Checks how a stored BrowserTunnelState answers for one site. siteStatus first looks at the age
 * of the record, then at running and ready, and only then at the mode and the domain list. A fresh
 * record gives a six-key object, a stale one just two unknowns. The last test fixes the JSON form
 * in which the record itself is stored.
 */
#include <gtest/gtest.h>

#include "shared/connectionstate/browser_tunnel_state.hpp"

namespace qm {
namespace {

// A half second has an exact binary form, so the number can be compared as text in the round-trip
// test.
const Date sampled{800'000'000.5};

// Builds a record sampled at `sampled`. Tests choose its age through the time they pass to
// siteStatus, not by changing the record.
BrowserTunnelState state(bool running, bool ready, std::string mode, std::vector<std::string> domains = {"example.com"}) {
    BrowserTunnelState s;
    s.sampledAt = sampled;
    s.running = running;
    s.ready = ready;
    s.node = "de-1";
    s.mode = std::move(mode);
    s.domains = std::move(domains);
    return s;
}

TEST(BrowserTunnelState, DecisionTableForFreshRecords) {
    struct Case {
        bool running, ready;
        const char* mode;
        const char* domain;
        const char* connection;
        const char* route;
        bool ruleApplied;
    };
    // "www.example.com" matches the entry "example.com"; "other.org" does not.
    const Case cases[] = {
        {false, true, "services", "www.example.com", "disconnected", "direct", false},
        {false, false, "full", "other.org", "disconnected", "direct", false},
        {true, false, "services", "www.example.com", "connecting", "unknown", false},
        {true, false, "full", "other.org", "connecting", "unknown", false},
        {true, true, "smart", "other.org", "connected", "smart", false},
        {true, true, "smart", "www.example.com", "connected", "smart", false},
        {true, true, "reserve", "www.example.com", "connected", "reserve", false},
        {true, true, "full", "www.example.com", "connected", "vpn", false},
        {true, true, "full", "other.org", "connected", "vpn", false},
        {true, true, "services", "www.example.com", "connected", "vpn", true},
        {true, true, "services", "other.org", "connected", "direct", false},
        {true, true, "weird", "www.example.com", "connected", "vpn", false},
        {true, true, "weird", "other.org", "connected", "direct", false},
    };
    // Read the rows from the top: not running gives disconnected even when ready is set, and not
    // ready gives connecting with an unknown route. Once connected, smart, reserve and full ignore
    // the domain. Any other mode follows the domain match, but ruleApplied is true only for
    // "services", as the "weird" rows show.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.domain + " running=" + std::to_string(c.running) +
                     " ready=" + std::to_string(c.ready));
        // One second after sampling keeps the record fresh, so the age rule plays no part here.
        const auto status = state(c.running, c.ready, c.mode).siteStatus(c.domain, sampled + 1);
        EXPECT_EQ(status.size(), 6u);
        EXPECT_EQ(status["connection"], c.connection);
        EXPECT_EQ(status["route"], c.route);
        EXPECT_EQ(status["ruleApplied"], c.ruleApplied);
        EXPECT_EQ(status["node"], "de-1");
        EXPECT_EQ(status["mode"], c.mode);
    }
}

TEST(BrowserTunnelState, AgeRuleBoundsAreInclusiveAndStaleSaysOnlyUnknown) {
    const auto s = state(true, true, "services");
    struct Case {
        double age;
        bool fresh;
    };
    // Both 0 and 25 seconds count as fresh. A record dated even a millisecond after the asking
    // time is stale, just like one that is too old.
    const Case cases[] = {{0, true}, {25, true}, {12.5, true}, {25.001, false}, {-0.001, false}, {1e9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        const auto status = s.siteStatus("example.com", sampled + c.age);
        if (c.fresh) {
            EXPECT_EQ(status["connection"], "connected");
            EXPECT_EQ(status.size(), 6u);
        } else {
            // The whole text is compared, so a stale record cannot leak its node, mode or sampling
            // time through an extra key.
            EXPECT_EQ(status.dump(), R"({"connection":"unknown","route":"unknown"})");
        }
    }
    // A time that is not a number never counts as fresh.
    EXPECT_EQ(s.siteStatus("example.com", Date{std::nan("")}).size(), 2u);
}

TEST(BrowserTunnelState, DomainMatchNeedsEqualityOrADotBeforeTheEntry) {
    const auto s = state(true, true, "services", {"ya.ru", "example.com"});
    struct Case {
        const char* domain;
        bool matched;
    };
    // "myexample.com" ends with the entry but has no dot before it, so it fails, while
    // ".example.com" has the dot and matches. Letter case and a closing dot are compared as they
    // stand; nothing is normalized at this point.
    const Case cases[] = {
        {"example.com", true},      {"a.b.example.com", true}, {"ya.ru", true},
        {"myexample.com", false},   {"Example.com", false},    {"example.com.", false},
        {"com", false},             {".example.com", true},    {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(s.siteStatus(c.domain, sampled)["ruleApplied"], c.matched);
    }
    // An empty list matches no site, so in "services" mode everything goes direct.
    EXPECT_EQ(state(true, true, "services", {}).siteStatus("example.com", sampled)["route"], "direct");
}

TEST(BrowserTunnelState, SampledAtIsGivenSince1970AndTheRecordRoundTrips) {
    const auto s = state(true, true, "full", {"a.io", "b.io"});
    const auto status = s.siteStatus("x", sampled);
    ASSERT_TRUE(status["sampledAt"].is_number_float());
    // The record counts from the start of 2001, and 978,307,200 seconds lie between that and 1970.
    // The answer here is 1,778,307,200.5.
    EXPECT_DOUBLE_EQ(status["sampledAt"].get<double>(), 800'000'000.5 + 978'307'200);

    const std::string text =
        R"({"sampledAt":800000000.5,"running":true,"ready":true,"node":"de-1","mode":"full","domains":["a.io","b.io"]})";
    // Comparing text also fixes the order of the keys and the number format, where the stored date
    // keeps its own 2001 base.
    EXPECT_EQ(json::encodeText(s), text);
    const auto back = json::decodeText<BrowserTunnelState>(text);
    EXPECT_EQ(json::encodeText(back), text);

    // Every key is required.
    EXPECT_THROW(json::decodeText<BrowserTunnelState>(
                     R"({"sampledAt":1,"running":true,"ready":true,"node":"","mode":"full"})"),
                 Error);
}

}  // namespace
}  // namespace qm
