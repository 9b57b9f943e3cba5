// Node choice: eligibility, the order of the tie-break rules, failure
// windows, retry delays and the candidate rules.

#include <gtest/gtest.h>

#include "devservice/peers/catalog_fixture.hpp"
#include "tunnel/provider/node_selector.hpp"

namespace qm {
namespace {

using test::makeNode;

// One fixed start lets the tests state windows and delays as plain differences in seconds.
const Date t0 = Date::fromUnix(1'780'000'000);

// Returns only the id of the chosen node, or nothing when no node may be used at that time.
std::optional<std::string> pick(const NodeSelector& selector, const std::vector<VPNNode>& nodes,
                                std::optional<std::string> preferred = std::nullopt,
                                std::vector<std::string> order = {}, Date now = t0) {
    auto node = selector.nextNode(nodes, preferred, now, order);
    if (!node) return std::nullopt;
    return node->id;
}

// The window starts at 5 s and doubles with each failure, up to 60 s: the fourth gives 40 and the
// fifth would give 80, so it is capped. A permanent failure sets 300 s whatever the count.
TEST(NodeSelector, FailureWindowsGrowAndCapAndPermanentIsFiveMinutes) {
    // After n failures the node is skipped for the window and eligible again
    // exactly when it ends.
    const struct {
        int failures;
        double window;
    } cases[] = {{1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 60}, {7, 60}};
    const auto nodes = std::vector{makeNode("a", "203.0.113.1")};
    for (const auto& c : cases) {
        NodeSelector selector;
        for (int i = 0; i < c.failures; ++i) selector.recordFailure("a", t0, false);
        // The failure count stops at 6, which the row with 7 failures shows, while the attempt
        // count goes on.
        EXPECT_EQ(selector.failures.at("a"), std::min(c.failures, 6));
        EXPECT_EQ(selector.attempts.at("a"), c.failures);
        // The end belongs to the eligible side: a hundredth of a second earlier the node is still
        // skipped.
        EXPECT_EQ(pick(selector, nodes, {}, {}, t0 + (c.window - 0.01)), std::nullopt) << c.failures;
        EXPECT_EQ(pick(selector, nodes, {}, {}, t0 + c.window), "a") << c.failures;
        EXPECT_DOUBLE_EQ(selector.retryDelay(nodes, t0), c.window);
    }
    NodeSelector selector;
    // Four plain failures come first, to show that the permanent window replaces the 40 s one.
    for (int i = 0; i < 4; ++i) selector.recordFailure("a", t0, false);
    selector.recordFailure("a", t0, true);
    EXPECT_EQ(selector.retryAfter.at("a"), t0 + 300);
}

// Each row isolates one rule. Fewer attempts win over a better probe, a node that answered goes
// before one never probed, and that one before a node that gave no answer. The given order
// outranks latency, latency outranks the preferred node, and the place in the list settles what is
// left.
TEST(NodeSelector, TieBreakRulesInTheirOrder) {
    const auto a = makeNode("a", "203.0.113.1");
    const auto b = makeNode("b", "203.0.113.2");
    const auto c = makeNode("c", "203.0.113.3");
    const struct {
        const char* name;
        // Sets up the state before the choice. recordProbePass takes the latencies of the nodes
        // that answered and then the ids of those probed, so an id found only in the second set
        // gave no answer.
        std::function<void(NodeSelector&)> prepare;
        std::vector<VPNNode> nodes;
        std::optional<std::string> preferred;
        std::vector<std::string> order;
        std::string expected;
    } cases[] = {
        {"equal: first", [](NodeSelector&) {}, {a, b}, std::nullopt, {}, "a"},
        {"fewer attempts beat a faster probe",
         [](NodeSelector& s) {
             s.attempts["a"] = 1;
             s.recordProbePass({{"a", 0.01}, {"b", 0.5}}, {"a", "b"});
         },
         {a, b}, std::nullopt, {}, "b"},
        {"answered beats never probed", [](NodeSelector& s) { s.recordProbePass({{"b", 0.5}}, {"b"}); }, {a, b},
         std::nullopt, {}, "b"},
        {"never probed beats no answer", [](NodeSelector& s) { s.recordProbePass({}, {"a"}); }, {a, b},
         std::nullopt, {}, "b"},
        {"smart order before latency",
         [](NodeSelector& s) { s.recordProbePass({{"a", 0.01}, {"b", 0.5}}, {"a", "b"}); }, {a, b}, std::nullopt,
         {"b", "a"}, "b"},
        {"unlisted after listed", [](NodeSelector&) {}, {a, b, c}, std::nullopt, {"c"}, "c"},
        {"smaller latency", [](NodeSelector& s) { s.recordProbePass({{"a", 0.3}, {"b", 0.1}}, {"a", "b"}); },
         {a, b}, std::nullopt, {}, "b"},
        {"equal latency: preferred",
         [](NodeSelector& s) { s.recordProbePass({{"a", 0.1}, {"b", 0.1}}, {"a", "b"}); }, {a, b}, "b", {}, "b"},
        {"one latency missing: preferred", [](NodeSelector&) {}, {a, b}, "b", {}, "b"},
        {"preferred loses to latency",
         [](NodeSelector& s) { s.recordProbePass({{"a", 0.1}, {"b", 0.2}}, {"a", "b"}); }, {a, b}, "b", {}, "a"},
        {"window not over", [](NodeSelector& s) { s.recordFailure("a", t0, false); }, {a, b}, std::nullopt, {},
         "b"},
        {"inactive never chosen", [](NodeSelector&) {}, {makeNode("a", "203.0.113.1", "draining"), b},
         std::nullopt, {}, "b"},
    };
    for (const auto& c : cases) {
        NodeSelector selector;
        c.prepare(selector);
        EXPECT_EQ(pick(selector, c.nodes, c.preferred, c.order), c.expected) << c.name;
    }
    // When the only node is inactive there is no choice, even without failures.
    EXPECT_EQ(pick(NodeSelector{}, {makeNode("a", "203.0.113.1", "draining")}), std::nullopt);
}

// The delay is 0.25 s when an active node is ready, 5 s when there is no active node, and
// otherwise the time until the earliest window ends.
TEST(NodeSelector, RetryDelay) {
    const auto a = makeNode("a", "203.0.113.1");
    const auto b = makeNode("b", "203.0.113.2");
    NodeSelector selector;
    EXPECT_DOUBLE_EQ(selector.retryDelay({a, b}, t0), 0.25);
    EXPECT_DOUBLE_EQ(selector.retryDelay({}, t0), 5);
    EXPECT_DOUBLE_EQ(selector.retryDelay({makeNode("a", "203.0.113.1", "draining")}, t0), 5);
    selector.retryAfter["a"] = t0 + 12.5;
    selector.retryAfter["b"] = t0 + 40;
    // The smaller of 12.5 and 40 counts, since one usable node is enough to try again.
    EXPECT_DOUBLE_EQ(selector.retryDelay({a, b}, t0), 12.5);
    // Some active node without a window, or windows already over.
    EXPECT_DOUBLE_EQ(selector.retryDelay({a, makeNode("c", "203.0.113.3")}, t0), 0.25);
    EXPECT_DOUBLE_EQ(selector.retryDelay({a, b}, t0 + 100), 0.25);
    // An inactive node's window does not count.
    selector.retryAfter["d"] = t0 + 1;
    // If the draining node counted, its window would make this 1 s.
    EXPECT_DOUBLE_EQ(selector.retryDelay({a, makeNode("d", "203.0.113.4", "draining")}, t0), 12.5);
}

// Success treats the two counts differently: failures and the window are cleared for the named
// node alone, attempts for all nodes, so the next choice starts even.
TEST(NodeSelector, SuccessClearsTheNodesWindowAndEveryAttemptCount) {
    NodeSelector selector;
    selector.recordFailure("a", t0, false);
    selector.recordFailure("b", t0, false);
    selector.recordFailure("b", t0, false);
    selector.recordProbePass({{"a", 0.2}}, {"a", "b"});
    selector.recordSuccess("a");
    EXPECT_FALSE(selector.retryAfter.contains("a"));
    EXPECT_FALSE(selector.failures.contains("a"));
    // Two failures gave b a window of 10 s, which a's success leaves in place.
    EXPECT_EQ(selector.retryAfter.at("b"), t0 + 10);
    EXPECT_EQ(selector.failures.at("b"), 2);
    EXPECT_TRUE(selector.attempts.empty());
    EXPECT_EQ(selector.latencies.at("a"), 0.2);
    // Probe results outlive a success. Both probed ids remain here, although only a has a latency.
    EXPECT_EQ(selector.measured.size(), 2u);
    selector.reset();
    EXPECT_EQ(selector, NodeSelector{});
}

TEST(NodeSelector, RejectionAndPreferredNodes) {
    const auto a = makeNode("a", "203.0.113.1");
    const auto b = makeNode("b", "203.0.113.2");
    const auto drained = makeNode("c", "203.0.113.3", "draining");
    // With no active node the answer is false, so an empty or wholly draining list is not taken
    // for a rejection by all.
    EXPECT_FALSE(allActiveRejected({}, {}));
    EXPECT_FALSE(allActiveRejected({drained}, {}));
    EXPECT_FALSE(allActiveRejected({a, b}, {"a"}));
    // The draining node is not among the rejected ids, but it does not count either.
    EXPECT_TRUE(allActiveRejected({a, b, drained}, {"a", "b"}));
    // An empty id means no preference and keeps the whole list. An unknown id gives an empty list
    // instead of falling back to all nodes.
    EXPECT_EQ(preferredNodes({a, b}, ""), (std::vector{a, b}));
    EXPECT_EQ(preferredNodes({a, b}, "b"), (std::vector{b}));
    EXPECT_TRUE(preferredNodes({a, b}, "zz").empty());
}

}  // namespace
}  // namespace qm
