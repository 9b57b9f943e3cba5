/*
 * Checks that counting and cutting text work on whole user-perceived characters, and that bytes
 * which are not UTF-8 survive both.
 */
#include <gtest/gtest.h>

#include "platform/text/characters.hpp"

namespace qm {
namespace {

TEST(Characters, CountsAndCutsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::size_t cutAt;
        std::string cut;
    };
    const std::string eAcute = "e\xCC\x81";                               // e + combining acute
    const std::string flag = "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA";          // regional indicators R U
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
    // A cut past the end returns the whole text, and CR LF is one character: "a\r\nb" counts 3,
    // and cutting at 2 keeps "a\r\n".
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 0, ""},
        {"abc", 3, 10, "abc"},
        {"Привет", 6, 3, "При"},
        {eAcute + "x", 2, 1, eAcute},
        {flag + flag, 2, 1, flag},
        {family + "!", 2, 1, family},
        {"a\r\nb", 3, 2, "a\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(characterCount(c.text), c.count) << c.text;
        EXPECT_EQ(prefixCharacters(c.text, c.cutAt), c.cut) << c.text;
    }
}

TEST(Characters, IllFormedBytesAreKeptAndCounted) {
    // 0xFF never occurs in UTF-8 and 0xC3 lacks its second byte; each counts as one character, so
    // the total is 3.
    const std::string bad = "a\xFF\xC3";
    EXPECT_EQ(characterCount(bad), 3u);
    EXPECT_EQ(prefixCharacters(bad, 2), "a\xFF");
    EXPECT_EQ(prefixCharacters(bad, 3), bad);
}

}  // namespace
}  // namespace qm
