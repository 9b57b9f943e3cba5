/*
 * Checks the small key-value state of the tunnel: which keys setValue takes, how large a value may
 * be, and that nothing is shared between objects. A refused call is silent, so each test reads the
 * value back to see what happened.
 */
#include <gtest/gtest.h>

#include "shared/connectionstate/ferrowin_runtime.hpp"

namespace qm {
namespace {

TEST(FerrowinRuntime, KeepsOnlyTheThreeKeys) {
    FerrowinRuntime runtime;
    for (auto key : FerrowinRuntime::allowedKeys) EXPECT_FALSE(runtime.value(key)) << key;

    runtime.setValue(toBytes("m"), "support-diagnostic-marker");
    EXPECT_EQ(runtime.value("support-diagnostic-marker"), toBytes("m"));
    // None of these is an allowed key; "Browser-tunnel-state" differs from one only by its capital
    // letter.
    for (const char* other : {"active", "pending-guest", "Browser-tunnel-state", ""}) {
        runtime.setValue(toBytes("x"), other);
        EXPECT_FALSE(runtime.value(other)) << other;
    }
    runtime.setValue(std::nullopt, "support-diagnostic-marker");
    EXPECT_FALSE(runtime.value("support-diagnostic-marker"));
    // Taken after the value calls because values and tunnelConsent are read under the caller's
    // lock. The empty map shows that setting nullopt removes the entry.
    std::lock_guard guard(runtime.lock());
    EXPECT_TRUE(runtime.values().empty());
    EXPECT_FALSE(runtime.tunnelConsent());
}

TEST(FerrowinRuntime, ValuesOverTheLimitAreIgnored) {
    FerrowinRuntime runtime;
    const Bytes limit(128000, 'a');
    runtime.setValue(limit, "support-diagnostic-tunnel");
    EXPECT_EQ(runtime.value("support-diagnostic-tunnel"), limit);
    // One byte over the limit is ignored, not cut, so the earlier value stays. Empty bytes, by
    // contrast, are a real value and replace it.
    runtime.setValue(Bytes(128001, 'b'), "support-diagnostic-tunnel");
    EXPECT_EQ(runtime.value("support-diagnostic-tunnel"), limit);
    runtime.setValue(Bytes{}, "support-diagnostic-tunnel");
    EXPECT_EQ(runtime.value("support-diagnostic-tunnel"), Bytes{});
}

TEST(FerrowinRuntime, EachObjectKeepsItsOwnState) {
    FerrowinRuntime first;
    FerrowinRuntime second;
    first.setValue(toBytes("m"), "support-diagnostic-marker");
    first.publishProgress("one");
    EXPECT_FALSE(second.value("support-diagnostic-marker"));
    EXPECT_EQ(second.currentProgress(), "");
    EXPECT_EQ(first.currentProgress(), "one");
}

}  // namespace
}  // namespace qm
