/*
 * Checks how connection snapshots become the speed text shown to a user. Snapshots are encoded to
 * JSON and back, successive ones go through a sampler that turns byte counters into rates, and the
 * rates are formatted as Russian text. The sampler carries state from one poll to the next, so the
 * order of samples decides each result, while the formatter depends on its argument alone.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "shared/connectionstate/connection_rate_sampler.hpp"

namespace qm {
namespace {

// Defaults keep session, node and mode equal between polls, so a case spells out only the field
// whose change it tests. connectedAt stays unset.
ConnectionSnapshot snap(double at, std::uint64_t received, std::uint64_t sent = 0, bool ready = true,
                        std::string session = "s1", std::string node = "n1", std::string mode = "full") {
    ConnectionSnapshot s;
    s.session = std::move(session);
    s.node = std::move(node);
    s.ready = ready;
    s.mode = std::move(mode);
    s.sampledAt = at;
    s.receivedBytes = received;
    s.sentBytes = sent;
    return s;
}

TEST(ConnectionSnapshot, EncodesInFieldOrderAndDecodesStrictly) {
    // 13.25 is exact in binary, so its text is predictable. The sent count is the largest 64-bit
    // unsigned value, which a detour through double would round.
    auto s = snap(13.25, 3'000'000, 18'446'744'073'709'551'615u);
    EXPECT_EQ(json::encodeText(s),
              R"({"session":"s1","node":"n1","ready":true,"mode":"full","sampledAt":13.25,)"
              R"("receivedBytes":3000000,"sentBytes":18446744073709551615})");
    // An unset connectedAt is left out of the text entirely; once set, it appears between mode and
    // sampledAt.
    s.connectedAt = 12.5;
    const auto text = json::encodeText(s);
    EXPECT_EQ(text,
              R"({"session":"s1","node":"n1","ready":true,"mode":"full","connectedAt":12.5,"sampledAt":13.25,)"
              R"("receivedBytes":3000000,"sentBytes":18446744073709551615})");
    const auto back = json::decodeText<ConnectionSnapshot>(text);
    EXPECT_EQ(back.connectedAt, 12.5);
    EXPECT_EQ(back.sentBytes, 18'446'744'073'709'551'615u);

    // One required field missing, one string in place of a boolean, one negative value for an
    // unsigned counter: each must throw instead of falling back to a default.
    const char* const bad[] = {
        R"({"session":"s","node":"","ready":true,"mode":"full","receivedBytes":1,"sentBytes":2})",  // no sampledAt
        R"({"session":"s","node":"","ready":"yes","mode":"full","sampledAt":1,"receivedBytes":1,"sentBytes":2})",
        R"({"session":"s","node":"","ready":true,"mode":"full","sampledAt":1,"receivedBytes":-1,"sentBytes":2})",
    };
    for (const char* text : bad) EXPECT_THROW(json::decodeText<ConnectionSnapshot>(text), Error) << text;
}

TEST(ConnectionRateSampler, SequencesOfPolls) {
    struct Step {
        std::optional<ConnectionSnapshot> snapshot;
        // Empty when the poll must yield no rate, as the first poll of a sequence does.
        std::optional<RatePair> expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const RatePair threeMB{3'000'000, 500};
    // A refused pair still makes the newer snapshot the base: after the 0.19 s gap, (1100 - 100)
    // bytes over 1 s gives 1000, whereas the older base would give about 924. A snapshot that is
    // absent or not ready leaves no base, so the next ready one yields nothing either. The 0.2 s
    // case starts at 0 because 10.2 - 10 in doubles falls slightly below 0.2.
    const Case cases[] = {
        {"one second apart", {{snap(10, 0, 0), {}}, {snap(11, 3'000'000, 500), threeMB}}},
        {"gap of exactly 0.2 s", {{snap(0, 0), {}}, {snap(0.2, 200), RatePair{1000, 0}}}},
        {"gap of exactly 5 s", {{snap(10, 0), {}}, {snap(15, 5000), RatePair{1000, 0}}}},
        {"gap of 0.19 s, then the newer one is previous",
         {{snap(10, 0), {}}, {snap(10.19, 100), {}}, {snap(11.19, 1100), RatePair{1000, 0}}}},
        {"gap of 5.01 s", {{snap(10, 0), {}}, {snap(15.01, 100), {}}, {snap(16.01, 600), RatePair{500, 0}}}},
        {"time going back", {{snap(10, 0), {}}, {snap(9, 100), {}}}},
        {"NaN time", {{snap(10, 0), {}}, {snap(std::nan(""), 100), {}}}},
        {"received counter lower, rates again next poll",
         {{snap(10, 5000), {}}, {snap(11, 10), {}}, {snap(12, 1010), RatePair{1000, 0}}}},
        {"sent counter lower", {{snap(10, 0, 50), {}}, {snap(11, 100, 49), {}}}},
        {"node changed",
         {{snap(10, 0), {}}, {snap(11, 100, 0, true, "s1", "n2"), {}}, {snap(12, 300, 0, true, "s1", "n2"), RatePair{200, 0}}}},
        {"mode changed", {{snap(10, 0), {}}, {snap(11, 100, 0, true, "s1", "n1", "smart"), {}}}},
        {"session changed", {{snap(10, 0), {}}, {snap(11, 100, 0, true, "s2"), {}}}},
        {"not ready in between empties previous",
         {{snap(10, 0), {}}, {snap(11, 100, 0, false), {}}, {snap(12, 200), {}}, {snap(13, 300), RatePair{100, 0}}}},
        {"absent in between empties previous", {{snap(10, 0), {}}, {std::nullopt, {}}, {snap(11, 100), {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionRateSampler sampler;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto rates = sampler.sample(c.steps[i].snapshot);
            // Stops the test on a mismatch, so the expected pair is read below only when it
            // exists.
            ASSERT_EQ(rates.has_value(), c.steps[i].expected.has_value());
            if (rates) {
                // Times such as 10.19 have no exact binary form, so the quotients are compared
                // with a tolerance.
                EXPECT_NEAR(rates->receive, c.steps[i].expected->receive, 1e-6);
                EXPECT_NEAR(rates->send, c.steps[i].expected->send, 1e-6);
            }
        }
    }
}

TEST(ConnectionRateSampler, ThreeMegabytesInOneSecondReadsAsText) {
    ConnectionRateSampler sampler;
    sampler.sample(snap(100, 1'000'000));
    const auto rates = sampler.sample(snap(101, 4'000'000));
    ASSERT_TRUE(rates);
    EXPECT_EQ(formatByteRate(rates->receive), "3,0 МБ/с");
    EXPECT_EQ(formatByteRate(rates->send), "0 Б/с");
}

TEST(FormatByteRate, TableOfValues) {
    struct Case {
        std::optional<double> value;
        const char* text;
    };
    // The unit is picked before rounding, so 999.6 reads as 1000 bytes and 999'999 as 1000
    // kilobytes. Units step by 1000, only megabytes carry a decimal, and larger values stay in
    // megabytes. Missing, negative and non-finite values give a dash.
    const Case cases[] = {
        {std::nullopt, "—"},
        {-1, "—"},
        {std::numeric_limits<double>::infinity(), "—"},
        {std::nan(""), "—"},
        {0, "0 Б/с"},
        {999.4, "999 Б/с"},
        {999.6, "1000 Б/с"},
        {1000, "1 КБ/с"},
        {1499, "1 КБ/с"},
        {999'999, "1000 КБ/с"},
        {1'000'000, "1,0 МБ/с"},
        {2'500'000, "2,5 МБ/с"},
        {12'345'678, "12,3 МБ/с"},
        {1'234'567'890, "1234,6 МБ/с"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatByteRate(c.value), c.text);
    }
}

TEST(FormatByteRate, IgnoresTheProcessLocale) {
    // Whatever numeric locale is installed and chosen, the text stays the same.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* name : {"de_DE.UTF-8", "ru_RU.UTF-8", "fr_FR.UTF-8"}) {
        // setlocale returns null and changes nothing when the locale is not installed, so that
        // name is skipped.
        if (std::setlocale(LC_NUMERIC, name) == nullptr) continue;
        EXPECT_EQ(formatByteRate(2'500'000), "2,5 МБ/с") << name;
        EXPECT_EQ(formatByteRate(1'500), "2 КБ/с") << name;
    }
    // The locale belongs to the whole process, so it is put back for later tests. The checks above
    // are EXPECTs, which let a failing run still get here.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace qm
