// The pawprint pattern's geometry and how it is drawn.
#include <gtest/gtest.h>

#include <set>

#include "app/support/support_chat_backdrop.hpp"

namespace qm {
namespace {

TEST(SupportChatBackdrop, ThreeRowsOfThreePawsFillA300By280Area) {
    const auto rects = SupportChatBackdrop::pawRects(QSizeF(300, 280));
    ASSERT_EQ(rects.size(), 9u);
    std::set<std::pair<double, double>> origins;
    for (const auto& rect : rects) {
        EXPECT_EQ(rect.size(), QSizeF(24, 24));
        origins.insert({rect.x(), rect.y()});
    }
    const std::set<std::pair<double, double>> expected{
        {25, 35},  {175, 35},  {325, 35},   // even row
        {95, 175}, {245, 175}, {395, 175},  // odd row, shifted by 70
        {25, 315}, {175, 315}, {325, 315},
    };
    EXPECT_EQ(origins, expected);
    // An empty area still gets its first paw.
    EXPECT_EQ(SupportChatBackdrop::pawRects(QSizeF(0, 0)).size(), 1u);
}

}  // namespace
}  // namespace qm
