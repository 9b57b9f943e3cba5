#include <gtest/gtest.h>

#include "app/community/model/pim_api.hpp"
#include "shared/controlplane/device_access.hpp"
#include "devservice/peers/fake_community.hpp"
#include "tests/shared/controlplane/control_plane_fixture.hpp"
#include "tests/support/coroutine.hpp"

namespace qm {
namespace {

// The app's community routine over its control-plane request environment: the
// entry points of "Control.json", the router, the stored access's token, and
// the environment's numeric entry host as the fallback host left out.
TEST(PimServices, TheRoutineGoesThroughTheProgramsRequestEnvironment) {
    test::ControlPlaneFixture fixture;
    auto& numeric = fixture.plane.listen("127.0.0.2", test::ServerIdentity::selfSigned({"127.0.0.2"}));
    auto& named = fixture.plane.listen("127.0.0.1", test::ServerIdentity::selfSigned({"127.0.0.1"}));
    fixture.writeControl({test::ControlPlaneFixture::pinned(numeric), test::ControlPlaneFixture::pinned(named)});
    fixture.setUpRequests("127.0.0.2");
    fixture.store.save(DeviceAccess{"device-token", {}, std::nullopt, std::nullopt}, SharedSecureStore::Account::active);
    test::FakeCommunity community(fixture.plane);

    const PimAPI api(makePimServices(fixture.requests, fixture.store, nullptr));
    const auto reply = test::runCoroutine(
        fixture.runtime.executor(),
        api.request<PimOK>("report", "POST",
                           json::Json{{"postID", "p1"}, {"commentID", ""}, {"reason", "Спам"}}));
    EXPECT_TRUE(reply.ok);

    const auto seen = fixture.plane.requests("/v1/access/cats/report");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].listener, named.authority());
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer device-token");
    EXPECT_EQ(community.reports(), std::vector<std::string>{R"({"postID":"p1","commentID":"","reason":"Спам"})"});

    // A failing entry point is forgotten by the program's router.
    fixture.plane.route(named, "/v1/access/cats/posts", test::FakeReply::json(R"({"error":"down"})", 503));
    EXPECT_THROW(test::runCoroutine(fixture.runtime.executor(), api.request<PimOK>("posts", "GET")), Error);
    EXPECT_EQ(fixture.log->forgottenNow(), std::vector<std::string>{named.url()});
}

}  // namespace
}  // namespace qm
