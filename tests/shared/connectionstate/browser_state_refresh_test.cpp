/*
 * Checks three small pieces that report the tunnel's state to others. refreshBrowserTunnelState
 * builds and stores a snapshot unless the last one is too recent, and the tests read it back from
 * a shared in-memory RuntimeValueStore. tunnelModeLabel picks one word from two flags and an
 * expiry text, and FerrowinRuntime keeps a shortened progress text. Times are passed in as
 * arguments, so no test waits.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/core/process_identity.hpp"
#include "shared/connectionstate/browser_state_refresh.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/controlplane/runtime_value_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"

namespace qm {
namespace {

class BrowserStateRefreshTest : public ::testing::Test {
protected:
    // Reads the snapshot back from the store's raw bytes, so a test sees what was really written
    // and not what build returned. Empty until the first write.
    std::optional<BrowserTunnelState> stored() {
        auto bytes = runtime->value("browser-tunnel-state");
        if (!bytes) return std::nullopt;
        return json::decodeBytes<BrowserTunnelState>(*bytes);
    }

    std::shared_ptr<RuntimeValueStore> runtime = std::make_shared<RuntimeValueStore>();
};

TEST_F(BrowserStateRefreshTest, UnforcedWritesAtMostOnceInTenSecondsForcedAlways) {
    // The same variable goes to every call, and starting in the distant past puts the first
    // refresh far outside the ten seconds.
    Date snapshotAt = Date::distantPast();
    int builds = 0;
    // Gives a builder that counts its runs and marks its snapshot with `node`, so the stored node
    // tells which call wrote last.
    auto build = [&](std::string node) {
        return [&builds, node] {
            ++builds;
            BrowserTunnelState state;
            state.node = node;
            state.running = true;
            state.mode = "services";
            return state;
        };
    };
    const Date start{800'000'000};
    // The first unforced refresh always writes.
    EXPECT_TRUE(refreshBrowserTunnelState(test::tunnelStore(runtime), snapshotAt, false, start, build("a")));
    EXPECT_EQ(stored()->node, "a");
    EXPECT_FALSE(refreshBrowserTunnelState(test::tunnelStore(runtime), snapshotAt, false, start + 9.9, build("b")));
    EXPECT_EQ(stored()->node, "a");
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(refreshBrowserTunnelState(test::tunnelStore(runtime), snapshotAt, true, start + 9.95, build("c")));
    EXPECT_EQ(stored()->node, "c");
    // The gate counts from the forced write.
    EXPECT_FALSE(refreshBrowserTunnelState(test::tunnelStore(runtime), snapshotAt, false, start + 19.9, build("d")));
    // The forced write was at 9.95, so 19.9 is 9.95 s later and refused, while 19.95 is 10 s later
    // and goes through.
    EXPECT_TRUE(refreshBrowserTunnelState(test::tunnelStore(runtime), snapshotAt, false, start + 19.95, build("e")));
    EXPECT_EQ(stored()->node, "e");
    // Only "a", "c" and "e" were built. A refused refresh must not even call the builder.
    EXPECT_EQ(builds, 3);
}

TEST(TunnelModeLabel, FollowsTheOrderOfTheRules) {
    const Date now = *iso8601::parse("2026-03-01T08:00:00Z");
    struct Case {
        bool reserve, smart;
        std::optional<std::string> until;
        const char* label;
    };
    // The first rule that fits wins: reserve, then smart, then an expiry later than now. Text that
    // does not parse as a full date and time counts as no expiry.
    const Case cases[] = {
        {true, true, "2030-01-01T00:00:00Z", "reserve"},
        {false, true, "2030-01-01T00:00:00Z", "smart"},
        {false, false, "2026-03-01T08:00:00.001Z", "full"},
        {false, false, "2026-03-01T09:00:00+00:00", "full"},
        {false, false, "2026-03-01T08:00:00Z", "services"},  // not later than now
        {false, false, "2026-03-01", "services"},            // no time
        {false, false, "soon", "services"},
        {false, false, std::nullopt, "services"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunnelModeLabel(c.reserve, c.smart, c.until, now), c.label) << c.until.value_or("none");
    }
}

TEST(FerrowinRuntimeProgress, KeepsTheFirst200UserPerceivedCharacters) {
    // "é" written as e + combining acute: two code points, one character.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "e\xcc\x81";
    FerrowinRuntime runtime;
    runtime.publishProgress(text);
    const auto published = runtime.currentProgress();
    // Each character is one byte for "e" and two for the accent, so 200 characters are 600 bytes.
    // A cut at 200 code points would leave only 300 bytes.
    EXPECT_EQ(published.size(), 200u * 3);
    EXPECT_EQ(published, text.substr(0, 600));
    runtime.publishProgress("Проверено 1 из 3");
    EXPECT_EQ(runtime.currentProgress(), "Проверено 1 из 3");
}

}  // namespace
}  // namespace qm
