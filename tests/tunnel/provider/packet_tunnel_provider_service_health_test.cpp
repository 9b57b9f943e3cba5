#include <gtest/gtest.h>

#include "tests/tunnel/provider/provider_fixture.hpp"
#include "tunnel/provider/service_health_monitor.hpp"

namespace qm::test {
namespace {

// The provider's service health: the start opens the consent gate and starts
// the one-second tick, whose first status sample carries the provider's ten
// metrics and the transport's; the stop ends the tick.
class ProviderServiceHealthTest : public ProviderTest {
protected:
    bool consentGate() {
        return read([](const PacketTunnelProvider& p) { return p.serviceHealth().serviceConsent(); });
    }
    bool tickRunning() {
        return read([](const PacketTunnelProvider& p) { return p.serviceHealth().timerRunning(); });
    }
};

TEST_F(ProviderServiceHealthTest, StartOpensTheGateAndTheTickSamplesTheProvider) {
    start(legacyConfiguration());
    EXPECT_TRUE(consentGate());
    EXPECT_TRUE(tickRunning());
    events->takeSamples();
    advance(60);  // the tick's, or the connect loop's urgent ones on its interruptions
    const auto samples = events->takeSamples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().reason, "tunnel");
    for (const char* key : {"active_sessions", "ready", "network_callbacks", "reader_pending", "settings_pending",
                            "route_leases", "probes", "retry_pending", "rx_bytes", "tx_bytes"}) {
        EXPECT_TRUE(samples.back().metrics.contains(key)) << key;
    }

    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, {});
    settle();
    EXPECT_FALSE(tickRunning());
}

TEST_F(ProviderServiceHealthTest, WithoutConsentTheTickSamplesNothing) {
    events->consent = false;
    start(legacyConfiguration());
    EXPECT_FALSE(consentGate());
    advance(61);
    EXPECT_TRUE(events->takeSamples().empty());
}

}  // namespace
}  // namespace qm::test
