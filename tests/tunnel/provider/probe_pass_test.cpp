/*
 * Takes one probe pass over three nodes from first report to last. Each finish() call returns the
 * progress text, the log line and whether the pass is over, and it also feeds the totals read at
 * the end, so the calls build on one another and their order matters. The nodes report in another
 * order than they were listed in, to show that the count follows arrival.
 */
#include <gtest/gtest.h>

#include "devservice/peers/catalog_fixture.hpp"
#include "tunnel/provider/probe_pass.hpp"

namespace qm {
namespace {

TEST(ProbePass, CountsInFinishingOrderAndCompletesOnTheLastProbe) {
    const auto a = test::makeNode("de-1", "203.0.113.10");
    const auto b = test::makeNode("nl-1", "203.0.113.20");
    const auto c = test::makeNode("fi-1", "203.0.113.30");
    ProbePass pass({a, b, c}, 7);
    EXPECT_EQ(pass.generation(), 7);

    // 0.0429 s is 42.9 ms and is logged as 42: the fraction is cut off, not rounded.
    auto first = pass.finish(b, 0.0429, "Нидерланды");
    EXPECT_EQ(first.progress, "Проверено 1 из 3 · Нидерланды отвечает");
    EXPECT_EQ(first.logLine, "Node probe id=nl-1 milliseconds=42");
    EXPECT_FALSE(first.complete);

    // A node without an answer still counts as checked. It is logged as -1 and later stands in
    // measured() but not in answers().
    auto second = pass.finish(c, std::nullopt, "Финляндия");
    EXPECT_EQ(second.progress, "Проверено 2 из 3 · Финляндия не отвечает");
    EXPECT_EQ(second.logLine, "Node probe id=fi-1 milliseconds=-1");
    EXPECT_FALSE(second.complete);

    auto third = pass.finish(a, 1.5, "Германия");
    EXPECT_EQ(third.progress, "Проверено 3 из 3 · Германия отвечает");
    EXPECT_EQ(third.logLine, "Node probe id=de-1 milliseconds=1500");
    EXPECT_TRUE(third.complete);

    EXPECT_EQ(pass.answers(), (std::map<std::string, double>{{"nl-1", 0.0429}, {"de-1", 1.5}}));
    EXPECT_EQ(pass.measured(), (std::set<std::string>{"de-1", "nl-1", "fi-1"}));

    // A stray extra report neither wraps the count nor completes again.
    auto extra = pass.finish(a, 0.1, "Германия");
    EXPECT_FALSE(extra.complete);
    EXPECT_EQ(pass.remaining(), 0u);
}

}  // namespace
}  // namespace qm
