// The daemon's sessions as the app sees them through its client: statuses,
// completions, errors, messages and the stop guard.

#include <sys/stat.h>

#include <future>

#include "tests/tunnel/daemon/ferrowin_fixture.hpp"

namespace qm::test {
namespace {

using tunnelhost::HostErrorCode;
using tunnelhost::TunnelStopReason;
using S = TunnelStatus;

// The test below checks domain, code and text one by one after the trip through the daemon; the
// Cyrillic text also shows that non-ASCII survives it.
const Error nodeFailure("com.quillmere.tunnel", 3, "Трафик закончился");

TEST_F(FerrowinTest, SavedConfigurationIsKeptPerUserInARootOnlyFile) {
    auto manager = configuration();
    // An explicitly empty rule list goes through the save and both loads below, where whole
    // managers are compared.
    manager.onDemandRules = std::vector<PropertyList>{};
    const auto saved = run(client_->saveToPreferences(manager));
    ASSERT_EQ(saved.identifier.size(), 36u);
    // The daemon picks the identifier, 36 characters as in a textual UUID. Copying it into the
    // local manager leaves every other field as it was sent, so the comparisons would show a
    // change made on the way.
    manager.identifier = saved.identifier;
    EXPECT_EQ(saved, manager);
    EXPECT_EQ(run(client_->loadFromPreferences(saved.identifier)), manager);
    EXPECT_EQ(run(client_->loadAllFromPreferences()), std::vector<TunnelProviderManager>{manager});
    EXPECT_EQ(run(client_->fetchStatus(saved.identifier)), S::disconnected);
    // Asking for the status of an unknown identifier is answered with invalid, while loading one
    // is refused with an error, as the end of this test shows.
    EXPECT_EQ(run(client_->fetchStatus("no-such-configuration")), S::invalid);

    const auto folder = ferrowin_->stateDirectory() / "configurations";
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The file is named after the numeric user id, so user 1000 would have 1000.json.
    ASSERT_EQ(::stat((folder / (std::to_string(::getuid()) + ".json")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());

    run(client_->removeFromPreferences(saved.identifier));
    EXPECT_TRUE(run(client_->loadAllFromPreferences()).empty());
    EXPECT_TRUE(isHostError(refusal(client_->loadFromPreferences(saved.identifier)), HostErrorCode::configurationUnknown));
}

TEST_F(FerrowinTest, ASessionRunsThroughEveryStatusInOrder) {
    ProviderScript script;
    // An emptied start leaves the provider's start pending, which holds the session in connecting
    // until completeStart() is called below.
    script.start.reset();  // the test completes the start
    // The script can give no reply, a reply of zero bytes or an echo. The first two must stay
    // distinct across the socket, which the nil and empty messages below check.
    script.reply = [](const Bytes& message) -> std::optional<Bytes> {
        if (toString(message) == "nil") return std::nullopt;
        if (toString(message) == "empty") return Bytes{};
        return message;
    };
    ferrowin_->providers().setScript(script);
    const auto id = save();
    const PropertyList options{{"com.quillmere.direct.bootstrap", toBytes(R"({"token":"t"})")}};

    run(client_->startVPNTunnel(id, options));
    // The reply of the start already made the cached status current.
    EXPECT_EQ(client_->status(id), S::connecting);
    // The start call can return before the provider runs, so the wait first covers the time when
    // there is no provider yet.
    ASSERT_TRUE(waitUntil([&] { return provider() && provider()->started(); }));
    EXPECT_EQ(provider()->options(), options);
    EXPECT_EQ(provider()->host()->protocolConfiguration(), *configuration().protocolConfiguration);
    // Messages are allowed while connecting.
    EXPECT_EQ(run(client_->sendProviderMessage(id, toBytes("hello"))), toBytes("hello"));

    provider()->completeStart();
    // The record keeps the whole status history of the identifier, so each wait names the full
    // sequence so far; a skipped or repeated status would not match.
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected}));
    provider()->setReasserting(true);
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected, S::reasserting}));
    provider()->setReasserting(false);
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected, S::reasserting, S::connected}));

    EXPECT_EQ(run(client_->sendProviderMessage(id, toBytes("nil"))), std::nullopt);
    EXPECT_EQ(run(client_->sendProviderMessage(id, toBytes("empty"))), Bytes{});
    // The byte 0xa5 is not valid UTF-8 on its own, so this payload comes back intact only if
    // messages are carried as binary data.
    const Bytes kilobyte(1024, 0xa5);
    EXPECT_EQ(run(client_->sendProviderMessage(id, kilobyte)), kilobyte);

    run(client_->stopVPNTunnel(id));
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected, S::reasserting, S::connected, S::disconnecting,
                                     S::disconnected}));
    EXPECT_EQ(client_->status(id), S::disconnected);
    // Comparing the whole list also proves that the provider was asked to stop just once.
    EXPECT_EQ(provider()->stopReasons(), std::vector{TunnelStopReason::userInitiated});
    // A stop by the app leaves no error behind.
    EXPECT_EQ(run(client_->fetchLastDisconnectError(id)), std::nullopt);
    EXPECT_TRUE(isHostError(refusal(client_->sendProviderMessage(id, toBytes("late"))), HostErrorCode::noSession));
    // A second start gets a new provider.
    run(client_->startVPNTunnel(id, std::nullopt));
    // The count is checked first because provider() may still return the old provider, whose
    // started() is already true.
    ASSERT_TRUE(waitUntil([&] { return ferrowin_->providers().created() == 2 && provider()->started(); }));
    // The options of the first start must not leak into a start that passes none.
    EXPECT_EQ(provider()->options(), std::nullopt);
}

TEST_F(FerrowinTest, FailuresComeBackAsTheLastDisconnectError) {
    // A start that fails: 2 → 1, with the provider's error.
    ProviderScript failing;
    // The error sits in an optional of its own: a start holding an error completes and fails,
    // while an emptied start stays pending.
    failing.start = std::optional<Error>(nodeFailure);
    ferrowin_->providers().setScript(failing);
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::disconnected}));
    auto error = run(client_->fetchLastDisconnectError(id));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.quillmere.tunnel");
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->text(), "Трафик закончился");
    // The provider ended its own start, so there was nothing left for the daemon to stop.
    EXPECT_TRUE(provider()->stopReasons().empty());

    // A tunnel cancelled with an error after it was up: 3 → 5 → 1, no stop call.
    ferrowin_->providers().setScript(ProviderScript{});
    run(client_->startVPNTunnel(id, std::nullopt));
    // The history continues from the failed run: the first two statuses are its own, the last two
    // belong to this start.
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::disconnected, S::connecting, S::connected}));
    // A new start clears the error of the last one.
    EXPECT_EQ(run(client_->fetchLastDisconnectError(id)), std::nullopt);
    const Error credentials("com.quillmere.direct.credentials", -25300, "Не удалось прочитать системный ключ VPN (-25300).");
    provider()->cancelWithError(credentials);
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::disconnected, S::connecting, S::connected, S::disconnecting,
                                     S::disconnected}));
    error = run(client_->fetchLastDisconnectError(id));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("com.quillmere.direct.credentials", -25300));
    EXPECT_EQ(error->text(), credentials.text());
    EXPECT_TRUE(provider()->stopReasons().empty());
    // The failed start counts as a session too: 1 at start + 2 sessions = 3.
    EXPECT_EQ(ferrowin_->leftovers().count.load(), 3);  // at start and after each session
}

TEST_F(FerrowinTest, ASessionsDeviceComesWithItsFirstSettingsAndGoesWithTheSession) {
    ferrowin_->providers().setScript(ProviderScript{});
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected}));
    auto host = provider()->host();
    // No device until the provider sets its first settings; a release
    // before that has nothing to take back.
    EXPECT_TRUE(ferrowin_->network().devices().empty());
    EXPECT_EQ(host->packetFlow(), nullptr);
    // Turns the completion callback into a blocking call, so the checks after it see the finished
    // result. The promise lives in this frame and the callback refers to it, which is why the call
    // waits before returning. An empty result means success.
    auto apply = [&host](std::optional<TunnelNetworkSettings> settings) {
        std::promise<std::optional<Error>> done;
        auto future = done.get_future();
        host->setTunnelNetworkSettings(std::move(settings),
                                       [&done](std::optional<Error> error) { done.set_value(std::move(error)); });
        return awaitFuture(future);
    };
    // Passing no settings is a release. It succeeds even with nothing to release, and it must not
    // create a device.
    EXPECT_EQ(apply(std::nullopt), std::nullopt);
    EXPECT_TRUE(ferrowin_->network().devices().empty());

    TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "203.0.113.7";
    settings.mtu = 1280;
    // The first real settings create the device and the release after them goes to that same
    // device, so one device ends up with two entries, the settings and then the empty value.
    EXPECT_EQ(apply(settings), std::nullopt);
    EXPECT_EQ(apply(std::nullopt), std::nullopt);
    ASSERT_EQ(ferrowin_->network().devices().size(), 1u);
    auto device = ferrowin_->network().devices()[0];
    EXPECT_EQ(device->applier->applied(), (std::vector<std::optional<TunnelNetworkSettings>>{settings, std::nullopt}));
    EXPECT_EQ(host->packetFlow(), device->flow);
    EXPECT_FALSE(device->closed);

    run(client_->stopVPNTunnel(id));
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected, S::disconnecting, S::disconnected}));
    // The test holds its own reference to the device, so it can still look at it after the session
    // has let go.
    EXPECT_TRUE(device->closed);
    EXPECT_EQ(host->packetFlow(), nullptr);
    // The provider's host handle outlives the session. Using it now must give an error and must
    // not bring up a second device, which the count below confirms.
    const auto late = apply(settings);
    ASSERT_TRUE(late);
    EXPECT_TRUE(isHostError(*late, HostErrorCode::noSession));
    EXPECT_EQ(ferrowin_->network().devices().size(), 1u);
}

TEST_F(FerrowinTest, AStopWhileStartingWinsOverALateStartCompletion) {
    ProviderScript script;
    script.start.reset();
    // With neither start nor stop completing by itself, the test alone decides the order in which
    // the two completions arrive.
    script.completesStop = false;
    ferrowin_->providers().setScript(script);
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return provider() && provider()->started(); }));
    run(client_->stopVPNTunnel(id));
    // The stop call returns once the stop is under way, not when it is done, and the cached status
    // is already current by then.
    EXPECT_EQ(client_->status(id), S::disconnecting);
    // A start refused while the stop runs says why.
    EXPECT_TRUE(isHostError(refusal(client_->startVPNTunnel(id, std::nullopt)), HostErrorCode::stopInProgress));

    // The provider fails its start because it was stopped ("cancelled"), then stops.
    provider()->completeStart(Error("com.quillmere.tunnel", 1, "Подключение отменено"));
    // The failed start just before must neither end the session nor be kept as its error: the
    // session ends with this stop, without ever showing connected, and the last error stays empty.
    provider()->completeStop();
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::disconnecting, S::disconnected}));
    EXPECT_EQ(provider()->stopReasons(), std::vector{TunnelStopReason::userInitiated});
    EXPECT_EQ(run(client_->fetchLastDisconnectError(id)), std::nullopt);
}

TEST_F(FerrowinTest, RefusedStartsAndMessagesSayWhy) {
    const auto disabled = save(false);
    EXPECT_TRUE(isHostError(refusal(client_->startVPNTunnel(disabled, std::nullopt)), HostErrorCode::configurationDisabled));
    // A disabled configuration is still a known one, so a message to it is refused for lack of a
    // session and not as unknown.
    EXPECT_TRUE(isHostError(refusal(client_->sendProviderMessage(disabled, toBytes("x"))), HostErrorCode::noSession));
    EXPECT_TRUE(isHostError(refusal(client_->startVPNTunnel("unknown", std::nullopt)), HostErrorCode::configurationUnknown));

    auto foreign = configuration();
    // The daemon accepts only configurations for a provider it can run, and it checks this on
    // save, not at the start.
    foreign.protocolConfiguration->providerBundleIdentifier = "com.example.Other";
    EXPECT_TRUE(isHostError(refusal(client_->saveToPreferences(foreign)), HostErrorCode::unsupportedProvider));
    auto invented = configuration();
    // A save with an identifier counts as an update of an existing configuration, so a client
    // cannot create one under a name of its own.
    invented.identifier = "chosen-by-the-client";
    EXPECT_TRUE(isHostError(refusal(client_->saveToPreferences(invented)), HostErrorCode::configurationUnknown));

    // One session for the whole machine.
    const auto first = save();
    const auto second = save();
    run(client_->startVPNTunnel(first, std::nullopt));
    EXPECT_TRUE(isHostError(refusal(client_->startVPNTunnel(second, std::nullopt)), HostErrorCode::sessionBusy));
    // The second start is refused before a provider is made for it, so only the first one exists.
    EXPECT_EQ(ferrowin_->providers().created(), 1u);
}

TEST_F(FerrowinTest, AReplyTooLargeForTheSocketFailsOnlyItsOwnMessage) {
    ProviderScript script;
    script.reply = [](const Bytes& message) -> std::optional<Bytes> {
        // The data alone already fills maxMessageSize, so the message that wraps it cannot fit.
        if (toString(message) == "huge") return Bytes(tunnelhost::maxMessageSize, 'x');
        return message;
    };
    ferrowin_->providers().setScript(script);
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    EXPECT_TRUE(isHostError(refusal(client_->sendProviderMessage(id, toBytes("huge"))), HostErrorCode::messageTooLarge));
    // The same connection and session must go on working after the failed reply.
    EXPECT_EQ(run(client_->sendProviderMessage(id, toBytes("small"))), toBytes("small"));
    EXPECT_EQ(client_->status(id), S::connected);
}

// How the session ends, by what ended it.
TEST_F(FerrowinTest, StopReasonsFollowWhatEndedTheSession) {
    // The lambdas capture nothing and reach the client through the fixture passed to them, so one
    // table can hold quite different ways of ending a session.
    struct Case {
        const char* what;
        std::function<void(FerrowinTest&, const std::string&)> end;
        TunnelStopReason reason;
    };
    const Case cases[] = {
        {"stop", [](FerrowinTest& t, const std::string& id) { t.run(t.client_->stopVPNTunnel(id)); },
         TunnelStopReason::userInitiated},
        {"switched off",
         [](FerrowinTest& t, const std::string& id) {
             auto manager = t.run(t.client_->loadFromPreferences(id));
             manager.isEnabled = false;
             t.run(t.client_->saveToPreferences(manager));
         },
         TunnelStopReason::configurationDisabled},
        {"removed", [](FerrowinTest& t, const std::string& id) { t.run(t.client_->removeFromPreferences(id)); },
         TunnelStopReason::configurationRemoved},
    };
    for (const auto& c : cases) {
        // Each case saves a fresh configuration, and its session must be over before the next
        // round, since a second start would be refused while one runs.
        const auto id = save();
        run(client_->startVPNTunnel(id, std::nullopt));
        ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; })) << c.what;
        c.end(*this, id);
        // The cached status of a removed configuration may pass through disconnected or already be
        // invalid, so both end the wait; the fetch below then checks the exact final status.
        ASSERT_TRUE(waitUntil([&] {
            auto status = client_->status(id);
            return status == S::disconnected || status == S::invalid;
        })) << c.what;
        EXPECT_EQ(provider()->stopReasons(), std::vector{c.reason}) << c.what;
        EXPECT_EQ(run(client_->fetchStatus(id)), c.reason == TunnelStopReason::configurationRemoved ? S::invalid : S::disconnected);
    }
}

TEST_F(FerrowinTest, ShuttingDownStopsTheSessionFirst) {
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    // Holding the provider here keeps it readable after the daemon that created it is gone.
    auto stopped = provider();
    client_.reset();
    // Destroying the daemon must stop the session before it returns, as the reason is read right
    // afterwards without a wait.
    ferrowin_.reset();
    EXPECT_EQ(stopped->stopReasons(), std::vector{TunnelStopReason::providerDisabled});
}

class FerrowinGuardTest : public FerrowinTest {
protected:
    // The clock is virtual and moves only when the test advances it, so the stop guard can run out
    // without real waiting.
    FerrowinGuardTest() : FerrowinTest(std::make_shared<VirtualTime>()) {}
};

TEST_F(FerrowinGuardTest, AProviderThatNeverCompletesItsStopIsTornDown) {
    ProviderScript script;
    script.completesStop = false;
    ferrowin_->providers().setScript(script);
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    run(client_->stopVPNTunnel(id));

    // With the guard at 15 s, this stops at 14.5 s, where the session must still be disconnecting;
    // the next step reaches 15.5 s and lets the guard fire.
    time_->advance(TunnelHost::stopGuardSeconds - 0.5);
    EXPECT_EQ(run(client_->fetchStatus(id)), S::disconnecting);
    time_->advance(1);
    ASSERT_TRUE(record_.waitFor(id, {S::connecting, S::connected, S::disconnecting, S::disconnected}));
    // The forced teardown still counts as a stop asked for by the app, so no error is kept; only
    // the log tells of it.
    EXPECT_EQ(run(client_->fetchLastDisconnectError(id)), std::nullopt);
    EXPECT_TRUE(ferrowin_->logs().contains("Provider did not complete its stop within 15 s; tearing the session down"));
    // Its late completion changes nothing, and the next start works.
    provider()->completeStop();
    ferrowin_->providers().setScript(ProviderScript{});
    run(client_->startVPNTunnel(id, std::nullopt));
    EXPECT_EQ(ferrowin_->providers().created(), 2u);
}

}  // namespace
}  // namespace qm::test
