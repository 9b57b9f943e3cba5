#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/runtime/serial_queue.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"

namespace qm {
namespace {

// A test builds its set and drops it; nothing of it may stay in the process:
// no request environment, no router or diagnostics service still held, and
// no timer bound to the freed runtime on a virtual time that outlives it.
TEST(CoreServices, DroppingTheSetLeavesNothingBehind) {
    test::TempDir home;
    auto time = std::make_shared<VirtualTime>();
    std::weak_ptr<ControlEndpointRouter> router;
    std::weak_ptr<ConnectionDiagnostics> diagnostics;
    std::weak_ptr<const AccessAPI::Environment> requests;
    auto logs = std::make_shared<CapturingLogSink>();
    {
        CoreServices::Options options;
        options.identity = test::identityUnder(home.path());
        options.virtualTime = time;
        options.logSink = logs;
        CoreServices services(std::move(options));
        router = services.router();
        diagnostics = services.diagnostics();
        requests = services.requests();
        EXPECT_EQ(services.identity().places.defaultsFile, services.defaults().file());
        EXPECT_EQ(services.requests()->resources, services.identity().resourceDirectory);
        EXPECT_EQ(services.requests()->clock, services.sharedClock());
        EXPECT_EQ(services.diagnostics()->file().parent_path(), services.identity().places.supportDirectory);
        services.logger("com.quillmere.test", "services").notice("line");
        ASSERT_EQ(logs->entries().size(), 1u);
        EXPECT_EQ(logs->entries()[0].subsystem, "com.quillmere.test");

        SerialQueue queue(services.runtime(), "test");
        queue.postAfter(600, [] { ADD_FAILURE() << "a timer of a dropped set ran"; });
        EXPECT_GE(time->pendingTimers(), 1u);
    }
    EXPECT_TRUE(router.expired());
    EXPECT_TRUE(diagnostics.expired());
    EXPECT_TRUE(requests.expired());
    EXPECT_EQ(time->pendingTimers(), 0u);
    time->advance(3600);
}

}  // namespace
}  // namespace qm
