// The handler's unwrapping and its one completion per request, in process,
// on a bridge without stored access (whose replies need no peer).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/browserbridge/browser_service_bridge_context.hpp"
#include "platform/net/scripted_site_resolver.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "safari/safari_web_extension_handler.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/test_shared_store.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Json = json::Json;

// Stands in for the browser's side of a request and keeps each completion in a list, so a second
// one shows up instead of overwriting the first. An empty optional records a completion without
// items, which is distinct from a JSON null.
class RecordingContext final : public ExtensionContext {
public:
    explicit RecordingContext(Json items) : items_(std::move(items)) {}
    const Json& inputItems() const override { return items_; }
    // May be called on a runtime thread while the test polls completions(), hence the lock in
    // both.
    void completeRequest(std::optional<Json> items) override {
        std::lock_guard lock(mutex_);
        completions_.push_back(std::move(items));
    }
    // Returns a copy taken under the lock, so the caller can look at it while further completions
    // arrive.
    std::vector<std::optional<Json>> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }

private:
    Json items_;
    mutable std::mutex mutex_;
    std::vector<std::optional<Json>> completions_;
};

class HandlerTest : public ::testing::Test {
protected:
    // The members with initialisers, among them the runtime and the resolver, are ready before
    // this body runs; the bridge and then the handler are built on top of them.
    HandlerTest() {
        BrowserServiceBridge::Context::Services services;
        services.executor = runtime.executor();
        services.timers = &runtime.timers();
        services.clock = runtime.sharedClock();
        services.daemonSocket = (home.path() / "no-daemon.sock").string();
        // The fixture keeps its own pointer to the resolver, so a test can script answers after
        // the bridge has been built.
        services.resolver = resolver;
        services.resourceDirectory = home.path();
        // No access is saved in this store, which is why a rules request gets the no-access reply.
        services.sharedStore = test::sharedStoreOf(test::identityUnder(home.path()));
        bridge = std::make_unique<BrowserServiceBridge::Context>(std::move(services));
        // The handler is given the bridge by reference. It is declared after the bridge and so
        // destroyed before it.
        handler = std::make_unique<SafariWebExtensionHandler>(*bridge, runtime.executor());
    }
    ~HandlerTest() override {
        // Stops the runtime before any member goes. The handler and the bridge are destroyed ahead
        // of the runtime, and work still running there could otherwise reach them.
        runtime.stop();
    }

    // Begins a request and waits for its completion (and a moment for a
    // second one that must not come).
    std::vector<std::optional<Json>> complete(Json items) {
        auto context = std::make_shared<RecordingContext>(std::move(items));
        handler->beginRequest(context);
        // An EXPECT rather than an ASSERT, because an ASSERT cannot return from a function with a
        // result. After a time-out the list comes back empty, and the caller's size check fails.
        EXPECT_TRUE(test::waitUntil([&] { return !context->completions().empty(); }));
        // This is real time; the fixture's virtual clock plays no part in it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return context->completions();
    }

    // Wraps a message of any JSON type, so the same helper builds good requests, expected replies
    // and malformed messages.
    static Json item(Json message) { return Json::object({{"userInfo", Json::object({{"message", message}})}}); }
    static Json answered(Json reply) { return Json::array({item(std::move(reply))}); }

    test::TempDir home;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // Uses `time` in its initialiser, so it has to stay declared after it.
    Runtime runtime{2, time};
    std::shared_ptr<ScriptedSiteResolver> resolver = std::make_shared<ScriptedSiteResolver>();
    std::unique_ptr<BrowserServiceBridge::Context> bridge;
    std::unique_ptr<SafariWebExtensionHandler> handler;
};

TEST_F(HandlerTest, TheFirstItemsMessageGetsExactlyOneReplyItem) {
    const auto noAccess = BrowserServiceBridge::errorReply(BrowserServiceBridge::noAccessText);
    auto completions = complete(Json::array({item(Json::object({{"action", "rules"}}))}));
    ASSERT_EQ(completions.size(), 1u);
    // Compares the whole array, so an additional reply item or a stray key would fail too.
    EXPECT_EQ(completions[0], answered(noAccess));

    // A second item is ignored; extra keys go to the bridge whole.
    completions = complete(Json::array({item(Json::object({{"action", "status"}, {"domain", "Bad.com"}, {"x", 1}})),
                                        item(Json::object({{"action", "rules"}}))}));
    ASSERT_EQ(completions.size(), 1u);
    // The text tells which item was used: the second one, a rules request, would have brought the
    // no-access reply.
    EXPECT_EQ(completions[0], answered(BrowserServiceBridge::errorReply(BrowserServiceBridge::invalidDomainText)));

    // An empty message is still the bridge's to answer.
    completions = complete(Json::array({item(Json::object())}));
    ASSERT_EQ(completions.size(), 1u);
    // An empty object still counts as a message and reaches the bridge, unlike the strings, arrays
    // and numbers in the next test.
    EXPECT_EQ(completions[0], answered(BrowserServiceBridge::errorReply(BrowserServiceBridge::invalidDomainText)));

    // The answer has to be scripted before the request starts, because the lookup may run at once
    // on another thread.
    resolver->answer("site.example", {"192.0.2.8"});
    completions = complete(Json::array({item(Json::object({{"action", "inspect"}, {"domain", "site.example"}}))}));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ((*completions[0])[0]["userInfo"]["message"]["addresses"][0]["ip"], "192.0.2.8");
}

TEST_F(HandlerTest, UnusableRequestsCompleteAtOnceWithNoItems) {
    // The entries fail one level deeper at a time: no list, no first item, an item that is no
    // object, a missing or wrong userInfo, a missing message, and a message that is no object.
    const Json unusable[] = {
        Json(nullptr),
        Json::array(),
        Json::array({"an item of another kind"}),
        Json::array({Json::object()}),
        Json::array({Json::object({{"userInfo", "text"}})}),
        Json::array({Json::object({{"userInfo", Json::object()}})}),
        Json::array({item("status")}),
        Json::array({item(Json::array({"status"}))}),
        Json::array({item(42)}),
        // A later good item does not rescue a bad first one.
        Json::array({Json::object(), item(Json::object({{"action", "rules"}}))}),
    };
    for (const auto& items : unusable) {
        // Calls the handler directly instead of through complete(), whose waiting would hide a
        // completion that came late.
        auto context = std::make_shared<RecordingContext>(items);
        handler->beginRequest(context);
        // Completed before beginRequest returned.
        EXPECT_EQ(context->completions(), std::vector<std::optional<Json>>{std::nullopt}) << items.dump();
    }
}

}  // namespace
}  // namespace qm
