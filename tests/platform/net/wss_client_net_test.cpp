#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "platform/net/wss_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_reserve_relay.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using test::FakeReserveRelay;
using test::FakeReserveRelayOptions;

// The owner lets the client go the moment open() returns and later cancels it
// while the upgrade is still unanswered: the suspended opening resumes on the
// client's socket, so the client must outlive that, and go once it is over.
TEST(WssClient, AClientCancelledWhileOpeningLivesUntilItsOpeningEnds) {
    FakeReserveRelayOptions options;
    options.identity = test::ServerIdentity::selfSigned({"127.0.0.1"});
    options.ticket = "ticket";
    options.open = FakeReserveRelayOptions::Open::stall;
    FakeReserveRelay relay(options);

    // Virtual time: the open time-out never fires, and a cancelled timer lets
    // go of the client at once.
    Runtime runtime{2, std::make_shared<VirtualTime>()};
    SerialQueue queue{runtime, "wss test"};
    WssClientParameters parameters;
    parameters.url = relay.url();
    parameters.headers = {{"Authorization", "Bearer ticket"}};
    parameters.trust = TrustPolicy::pinnedAnchor("127.0.0.1", options.identity.leafDer);

    std::weak_ptr<WssClient> held;
    auto opened = std::make_shared<std::promise<std::optional<Error>>>();
    queue.post([&, opened] {
        auto client = WssClient::create(queue, parameters);
        held = client;
        client->open([opened](const std::optional<Error>& error) { opened->set_value(error); });
    });
    ASSERT_TRUE(test::waitUntil([&] { return relay.upgradeRequests() == 1; }));

    std::promise<bool> aliveAfterCancel;
    queue.post([&] {
        if (auto client = held.lock()) client->cancel();
        aliveAfterCancel.set_value(!held.expired());
    });
    auto alive = aliveAfterCancel.get_future();
    EXPECT_TRUE(test::awaitFuture(alive));
    auto outcome = opened->get_future();
    const auto error = test::awaitFuture(outcome);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::cancelled))) << error->text();
    // The opening saw the end and let the client go.
    EXPECT_TRUE(test::waitUntil([&] { return held.expired(); }));
    runtime.stop();
}

}  // namespace
}  // namespace qm
