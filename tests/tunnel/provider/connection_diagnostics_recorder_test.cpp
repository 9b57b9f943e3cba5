/*
 * Runs a failing DNS answer through the observer, the recorder and the real diagnostics service,
 * then reads back the file the service wrote. Consent lives in the shared FerrowinRuntime, where
 * setConsent writes it and the recorder's answer follows it. The service works on a queue, so the
 * file is read only after that queue has been drained.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "tests/support/packet_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/provider/connection_diagnostics_recorder.hpp"
#include "tunnel/provider/dns_failure_observer.hpp"
#include "tests/support/test_diagnostics.hpp"

namespace qm {
namespace {

// The DNS observer over the daemon's real diagnostics service, whose consent
// is the copy the app's settings message brought.
class DiagnosticsInTheDaemon : public ::testing::Test {
protected:
    // The places lie under the temporary directory, so the test leaves the machine's own files
    // alone. The service is made here because it needs the finished identity as well as the
    // runtime and tunnel members.
    void SetUp() override {
        ProcessIdentity identity;
        identity.role = ProcessRole::tunnel;
        identity.places = Places::under(temp.path());
        identity.places.supportDirectory = temp.path() / "support";
        service =
            test::diagnosticsFor(runtime, ConnectionDiagnostics::pendingFileURL(identity.places), identity, tunnel);
    }
    // Queued work is finished while the members it may use, the temporary directory among them,
    // still exist.
    void TearDown() override { test::drainQueue(service->queue(), 3); }
    // The consent is stored as encoded bytes, and the tunnel's lock must be held while they are
    // replaced.
    void setConsent(bool enabled) {
        std::lock_guard lock(tunnel->lock());
        tunnel->tunnelConsent() = json::encodeBytes(ConnectionDiagnostics::Consent{enabled, "PERIOD", time->now()});
    }
    // Draining first makes an earlier record visible in the file. A file that cannot be opened
    // reads as nothing stored.
    std::optional<ConnectionDiagnostics::Pending> pending() {
        test::drainQueue(service->queue(), 3);
        std::ifstream in(service->file());
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return json::decodeText<ConnectionDiagnostics::Pending>(text);
    }

    test::TempDir temp;
    // Must stay above runtime, whose initializer uses it: members are built in the order of
    // declaration.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{1, time};
    std::shared_ptr<FerrowinRuntime> tunnel = std::make_shared<FerrowinRuntime>();
    std::shared_ptr<ConnectionDiagnostics> service;
};

TEST_F(DiagnosticsInTheDaemon, FailingAnswerIsStoredWithItsNameAndCoverage) {
    const auto recorder = std::make_shared<ConnectionDiagnosticsRecorder>(service);
    DnsFailureObserver observer(recorder);
    const auto packet = test::PacketBuilder::ipv4("10.8.0.1", "10.8.0.2")
                            .udp(53, 40000)
                            .payload(test::DnsMessage{"Api.Example.org", 3}.build())
                            .build();

    EXPECT_FALSE(recorder->consentEnabled());
    observer.recordDNSFailure(packet, {"example.org"}, "ethernet");
    // Without consent the event is dropped, not kept for later; the single event counted further
    // down confirms it.
    EXPECT_FALSE(pending());

    setConsent(true);
    EXPECT_TRUE(recorder->consentEnabled());
    observer.recordDNSFailure(packet, {"example.org"}, "ethernet");
    const auto stored = pending();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->events.size(), 1u);
    const auto& event = stored->events[0];
    EXPECT_EQ(event.kind, "dns_failure");
    EXPECT_EQ(event.network, "ethernet");
    EXPECT_EQ(event.code, "rcode_3");
    // The name is stored in lower case, and that form falls under the rule "example.org", hence
    // the coverage.
    EXPECT_EQ(event.domain, "api.example.org");
    EXPECT_EQ(event.covered, true);
    EXPECT_EQ(event.count, 1);
    EXPECT_EQ(event.mode, "");
    EXPECT_EQ(event.policy, "");

    setConsent(false);
    EXPECT_FALSE(recorder->consentEnabled());
}

}  // namespace
}  // namespace qm
