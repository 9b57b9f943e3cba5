/*
 * Draws 200 UUID strings and checks the layout, the fixed digits and the uniqueness of each.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto/uuid.hpp"

namespace qm {
namespace {

TEST(RandomUUIDString, IsAnUpperCaseVersion4UUIDAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto text = randomUUIDString();
        ASSERT_EQ(text.size(), 36u) << text;
        for (std::size_t k = 0; k < text.size(); ++k) {
            // The hyphens separate groups of 8, 4, 4, 4 and 12 digits.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(text[k], '-') << text;
            } else {
                EXPECT_TRUE((text[k] >= '0' && text[k] <= '9') || (text[k] >= 'A' && text[k] <= 'F')) << text;
            }
        }
        EXPECT_EQ(text[14], '4') << text;
        // The variant's top two bits are 10, which leaves 8 to B for this digit.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
}

}  // namespace
}  // namespace qm
