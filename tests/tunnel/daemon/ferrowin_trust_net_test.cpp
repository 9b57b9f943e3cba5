// The daemon's trust boundary: who may touch a session, and what a client
// that misbehaves can and cannot do.

#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/tunnel/daemon/ferrowin_fixture.hpp"
#include "tests/tunnel/daemon/raw_ferrowin_client.hpp"

namespace qm::test {
namespace {

using Json = nlohmann::ordered_json;
using tunnelhost::HostErrorCode;
using S = TunnelStatus;

// Serves as both user and group id of the forked child.
constexpr uid_t otherUid = 65534;

// Gives 0 when there is no reply or the reply is not a refusal, so a lost connection cannot pass
// for the expected refusal code.
std::int64_t errorCode(const std::optional<Json>& reply) {
    if (!reply || (*reply)["ok"] != false) return 0;
    return (*reply)["error"]["code"].get<std::int64_t>();
}

TEST_F(FerrowinTest, AnotherUserReachesTheSocketAndIsRefusedByTheDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
    // The other user needs search permission on the directory to reach the socket inside it;
    // without it the connect would fail before the daemon could decide anything.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));

    const std::string socket = ferrowin_->socketPath().string();
    // Only the calling thread exists in a forked child, so it uses a raw client instead of the
    // fixture's asynchronous one. It leaves through _exit with a step code, so that neither the
    // test framework nor the parent's destructors run twice.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is no longer root, setgid would not be
        // permitted.
        if (::setgid(otherUid) != 0 || ::setuid(otherUid) != 0 || ::getuid() != otherUid) ::_exit(2);
        RawFerrowinClient raw(socket);
        if (!raw.connected()) ::_exit(3);
        // Reaching the daemon is what makes the refusals below mean something.
        auto hello = raw.call(Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}});
        if (!hello || (*hello)["ok"] != true) ::_exit(4);
        const Json denied[] = {
            {{"op", "status"}, {"identifier", id}},
            {{"op", "load"}, {"identifier", id}},
            {{"op", "start"}, {"identifier", id}},
            {{"op", "stop"}, {"identifier", id}},
            {{"op", "message"}, {"identifier", id}, {"data", "aGk="}},
            {{"op", "lastError"}, {"identifier", id}},
            {{"op", "remove"}, {"identifier", id}},
        };
        // The exit codes follow the order of the table: status is 10, load 11, start 12, and so on
        // up to remove at 16.
        int step = 10;
        for (const auto& request : denied) {
            if (errorCode(raw.call(request)) != static_cast<std::int64_t>(HostErrorCode::notPermitted)) ::_exit(step);
            ++step;
        }
        // The other user sees none of the owner's configurations, and its own
        // start is refused while the owner's session runs.
        auto all = raw.call(Json{{"op", "loadAll"}});
        if (!all || !(*all)["configurations"].empty()) ::_exit(30);
        Json own = FerrowinTest::configuration().toJson();
        auto saved = raw.call(Json{{"op", "save"}, {"configuration", own}});
        if (!saved || (*saved)["ok"] != true) ::_exit(31);
        const auto ownId = (*saved)["configuration"]["identifier"];
        // The child owns this configuration, so the refusal must be sessionBusy and not
        // notPermitted.
        if (errorCode(raw.call(Json{{"op", "start"}, {"identifier", ownId}})) !=
            static_cast<std::int64_t>(HostErrorCode::sessionBusy)) {
            ::_exit(32);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step the other user was not refused at (see the child's codes)";
    // The owner's session never noticed.
    EXPECT_EQ(run(client_->fetchStatus(id)), S::connected);
    EXPECT_TRUE(provider()->stopReasons().empty());
    // Neither the stop nor the message of the other user may have got as far as the provider.
    EXPECT_TRUE(provider()->messages().empty());
    EXPECT_EQ(ferrowin_->providers().created(), 1u);
    // The configuration the child saved belongs to its own user and must not appear in the owner's
    // list.
    EXPECT_EQ(run(client_->loadAllFromPreferences()).size(), 1u);
}

TEST_F(FerrowinTest, AMisbehavingClientIsClosedAloneAndLeavesNothingHalfDone) {
    const auto id = save();
    struct Case {
        const char* what;
        Bytes bytes;
        std::int64_t refusal;  // 0: no answer expected, the client hangs up itself
    };
    // One byte over the limit is the smallest size the daemon has to refuse.
    const std::uint32_t oversize = tunnelhost::maxMessageSize + 1;
    Bytes startFrame = tunnelhost::encodeMessage(Json{{"id", 1}, {"op", "start"}, {"identifier", id}});
    // The header still announces the full length, so the daemon keeps waiting for the last three
    // bytes until the client hangs up.
    startFrame.resize(startFrame.size() - 3);
    // A message starts with its length in four bytes, highest first: 0, 0, 0, 3 announces the
    // three bytes of abc, which are framed correctly but do not parse as JSON.
    const Case cases[] = {
        // Only the header is sent: the daemon refuses without waiting for the body.
        {"oversize",
         Bytes{static_cast<std::uint8_t>(oversize >> 24), static_cast<std::uint8_t>(oversize >> 16),
               static_cast<std::uint8_t>(oversize >> 8), static_cast<std::uint8_t>(oversize)},
         static_cast<std::int64_t>(HostErrorCode::messageTooLarge)},
        {"not JSON", Bytes{0, 0, 0, 3, 'a', 'b', 'c'}, static_cast<std::int64_t>(DecodingCode::dataCorrupted)},
        {"no op", tunnelhost::encodeMessage(Json{{"id", 1}}), static_cast<std::int64_t>(HostErrorCode::badRequest)},
        {"truncated start", startFrame, 0},
    };
    for (const auto& c : cases) {
        // Each case has its own connection, closed at the end of the round; for the truncated
        // start that close is what ends the message early.
        RawFerrowinClient raw(ferrowin_->socketPath().string());
        ASSERT_TRUE(raw.connected()) << c.what;
        ASSERT_TRUE(raw.sendBytes(c.bytes)) << c.what;
        if (c.refusal != 0) {
            // The refusal comes as an event and not as a reply to a request, and the daemon closes
            // the connection after it.
            auto event = raw.receive();
            ASSERT_TRUE(event) << c.what;
            EXPECT_EQ((*event)["event"], "refused") << c.what;
            EXPECT_EQ((*event)["error"]["code"], c.refusal) << c.what;
            EXPECT_TRUE(raw.closedByPeer()) << c.what;
        }
        // Other clients and the daemon go on.
        EXPECT_EQ(run(client_->fetchStatus(id)), S::disconnected) << c.what;
    }
    // The truncated start ran nothing.
    EXPECT_EQ(ferrowin_->providers().created(), 0u);
    // The daemon notices the hang-up in its own time, so the log line is waited for.
    EXPECT_TRUE(waitUntil([&] { return ferrowin_->logs().contains("Client uid=" + std::to_string(::getuid()) +
                                                                  " left in the middle of a message"); }));
}

TEST_F(FerrowinTest, TheTunnelOutlivesTheClientThatStartedIt) {
    const auto id = save();
    {
        // This client is destroyed at the end of the block while the session runs on. The
        // fixture's client sees the session connect although it did not start it, since statuses
        // reach the owner's other clients too.
        auto starter = newClient();
        run(starter->startVPNTunnel(id, std::nullopt));
        ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    }
    EXPECT_EQ(run(client_->fetchStatus(id)), S::connected);
    EXPECT_TRUE(provider()->stopReasons().empty());
    // Another client of the owner may stop it.
    run(client_->stopVPNTunnel(id));
    EXPECT_TRUE(waitUntil([&] { return client_->status(id) == S::disconnected; }));
}

TEST_F(FerrowinTest, ADaemonRestartedUnderARunningSessionComesUpClean) {
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    client_.reset();
    // Ends the daemon without its usual cleanup, so the socket file remains as it would after a
    // kill.
    ferrowin_->crash();
    ASSERT_TRUE(std::filesystem::exists(ferrowin_->socketPath()));  // a stale socket stays behind

    // The new daemon is built before the assignment destroys the old object, so it has to start
    // with the stale socket still in place.
    ferrowin_ = std::make_unique<ScriptedFerrowin>(*runtime_, dir_.path());
    // This count belongs to the new daemon alone: one cleanup at its start, before it has run a
    // session.
    EXPECT_EQ(ferrowin_->leftovers().count.load(), 1);
    client_ = newClient();
    // The configuration is read back from the state directory, but the session is not resumed, so
    // its status is disconnected and not invalid.
    EXPECT_EQ(run(client_->fetchStatus(id)), S::disconnected);
    EXPECT_EQ(run(client_->loadAllFromPreferences()).size(), 1u);
    EXPECT_EQ(run(client_->fetchLastDisconnectError(id)), std::nullopt);
    run(client_->startVPNTunnel(id, std::nullopt));
    EXPECT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
}

TEST_F(FerrowinTest, ALostDaemonFailsPendingCallsAndReportsStatusesInvalid) {
    const auto id = save();
    run(client_->startVPNTunnel(id, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return client_->status(id) == S::connected; }));
    // Here the client stays alive while its daemon goes away, so it has to notice the loss by
    // itself.
    ferrowin_.reset();
    // The cached status must drop from connected to invalid without a request; a fresh call then
    // fails as unreachable.
    EXPECT_TRUE(waitUntil([&] { return client_->status(id) == S::invalid; }));
    EXPECT_TRUE(isHostError(refusal(client_->fetchStatus(id)), HostErrorCode::unreachable));
}

}  // namespace
}  // namespace qm::test
