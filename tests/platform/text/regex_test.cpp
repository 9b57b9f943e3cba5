#include <gtest/gtest.h>

#include "platform/core/error.hpp"
#include "platform/text/regex.hpp"

namespace qm {
namespace {

TEST(Regex, WholeMatchCoversTheWholeSubject) {
    const Regex token("^[A-Za-z0-9_-]{32,128}$");
    const std::string good(32, 'a');
    EXPECT_TRUE(token.matchesWhole(good));
    EXPECT_FALSE(token.matchesWhole(good + "\n"));  // "$" does not stop before a final newline
    EXPECT_FALSE(token.matchesWhole(std::string(31, 'a')));
    EXPECT_FALSE(token.matchesWhole(good + "+"));
    // Whole-match also holds for patterns without anchors.
    const Regex digits("[0-9]+");
    EXPECT_TRUE(digits.search("ab12"));
    EXPECT_FALSE(digits.matchesWhole("ab12"));
    EXPECT_TRUE(digits.matchesWhole("12"));
    EXPECT_FALSE(digits.matchesWhole(""));
}

TEST(Regex, ReplacesLiterallyLeftToRightCaseInsensitive) {
    const Regex secrets("(bearer\\s+\\S+|https?://\\S+)", Regex::Options{.caseInsensitive = true});
    EXPECT_EQ(secrets.replaceAll("BEARER abc and HTTPS://x.y/z end", "[скрыто]"), "[скрыто] and [скрыто] end");
    EXPECT_EQ(secrets.replaceAll("nothing here", "$1"), "nothing here");
    EXPECT_EQ(secrets.replaceAll("bearer  t", "$1\\"), "$1\\");  // the replacement is literal
    // Unicode white space counts as \s; the result can be longer than the subject.
    EXPECT_EQ(secrets.replaceAll("bearer\xC2\xA0t", std::string(500, 'x')), std::string(500, 'x'));
    EXPECT_EQ(secrets.replaceAll("", "x"), "");
}

TEST(Regex, OutsideTextNeverBreaksIt) {
    const Regex word("[a-z]+");
    EXPECT_EQ(word.replaceAll("ab\xFF\xFE" "cd", "_"), "_\xFF\xFE_");
    EXPECT_FALSE(word.matchesWhole("ab\xFF"));
    EXPECT_FALSE(word.matchesWhole("\xFF" "ab"));
    EXPECT_TRUE(word.search("\xFF" "ab"));
    // Catastrophic backtracking ends at PCRE2's limit instead of hanging.
    const Regex nested("^(a+)+$");
    EXPECT_FALSE(nested.matchesWhole(std::string(40, 'a') + "b"));
    EXPECT_THROW(Regex("(unclosed"), Error);
}

}  // namespace
}  // namespace qm
