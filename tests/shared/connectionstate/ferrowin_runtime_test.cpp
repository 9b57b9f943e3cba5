#include <gtest/gtest.h>

#include "shared/connectionstate/ferrowin_runtime.hpp"

namespace qm {
namespace {

void clearStore() {
    for (auto key : FerrowinRuntime::allowedKeys) FerrowinRuntime::setValue(std::nullopt, key);
}

TEST(FerrowinRuntime, KeepsOnlyTheThreeKeys) {
    // A new process holds nothing (this is the first test of the file).
    for (auto key : FerrowinRuntime::allowedKeys) EXPECT_FALSE(FerrowinRuntime::value(key)) << key;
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
