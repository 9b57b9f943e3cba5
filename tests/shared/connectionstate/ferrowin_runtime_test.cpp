#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/connectionstate/ferrowin_runtime.hpp"

namespace qm {
namespace {

void clearStore() {
    for (auto key : FerrowinRuntime::allowedKeys) FerrowinRuntime::setValue(std::nullopt, key);
}

TEST(FerrowinRuntime, KeepsOnlyTheThreeKeys) {
    // A new process holds nothing. The check runs in a freshly started copy of
    // this test program, so tests that ran before in this process don't count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool empty = true;
            for (auto key : FerrowinRuntime::allowedKeys) empty = empty && !FerrowinRuntime::value(key);
            std::_Exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    clearStore();

    FerrowinRuntime::setValue(toBytes("m"), "support-diagnostic-marker");
    EXPECT_EQ(FerrowinRuntime::value("support-diagnostic-marker"), toBytes("m"));
    for (const char* other : {"active", "pending-guest", "Browser-tunnel-state", ""}) {
        FerrowinRuntime::setValue(toBytes("x"), other);
        EXPECT_FALSE(FerrowinRuntime::value(other)) << other;
    }
    FerrowinRuntime::setValue(std::nullopt, "support-diagnostic-marker");
    EXPECT_FALSE(FerrowinRuntime::value("support-diagnostic-marker"));
    std::lock_guard guard(FerrowinRuntime::lock());
    EXPECT_TRUE(FerrowinRuntime::values().empty());
    EXPECT_FALSE(FerrowinRuntime::tunnelConsent());
}

TEST(FerrowinRuntime, ValuesOverTheLimitAreIgnored) {
    clearStore();
    const Bytes limit(128000, 'a');
    FerrowinRuntime::setValue(limit, "support-diagnostic-tunnel");
    EXPECT_EQ(FerrowinRuntime::value("support-diagnostic-tunnel"), limit);
    FerrowinRuntime::setValue(Bytes(128001, 'b'), "support-diagnostic-tunnel");
    EXPECT_EQ(FerrowinRuntime::value("support-diagnostic-tunnel"), limit);
    FerrowinRuntime::setValue(Bytes{}, "support-diagnostic-tunnel");
    EXPECT_EQ(FerrowinRuntime::value("support-diagnostic-tunnel"), Bytes{});
}

}  // namespace
}  // namespace qm
