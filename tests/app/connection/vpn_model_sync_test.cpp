// The exchange loop with the running tunnel and the connection snapshot, over
// the real daemon with scripted providers, in virtual time.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
using Completion = std::function<void(std::optional<Bytes>)>;
using SecureAccount = SharedSecureStore::Account;

// How the scripted tunnel answers the app's messages: with `reply` when one
// is set, else it keeps the completion for the test.
struct TunnelAnswers {
    // Guards the fields below, which answer() changes while the test body reads or replaces them.
    // std::mutex is not recursive, so code that already holds it must not call another method of
    // this struct.
    std::mutex lock;
    // Runs inside answer() with `lock` held, so a reply function must not call back into this
    // object, or it would deadlock.
    std::function<std::optional<Bytes>(const Bytes&)> reply;
    std::vector<Completion> held;
    std::vector<Bytes> exchanges;  // every message but the snapshot question
    std::vector<Bytes> snapshotQuestions;

    // The message is recorded before the choice between answering and holding, so a rising count
    // tells a test that the message has arrived, not that it was answered.
    void answer(const Bytes& message, Completion completion) {
        std::optional<Bytes> answered;
        {
            std::lock_guard guard(lock);
            (message == toBytes(connectionSnapshotMessage) ? snapshotQuestions : exchanges).push_back(message);
            if (!reply) {
                held.push_back(std::move(completion));
                return;
            }
            answered = reply(message);
        }
        // Called after the guard's scope has closed, so whatever the completion sets off may send
        // another message or read the counts without deadlocking.
        completion(std::move(answered));
    }
    void setReply(std::function<std::optional<Bytes>(const Bytes&)> r) {
        std::lock_guard guard(lock);
        reply = std::move(r);
    }
    // Passing nullopt still answers, with no data; to leave the sender waiting, use hold().
    void answerWith(std::optional<Bytes> bytes) {
        setReply([bytes](const Bytes&) { return bytes; });
    }
    // Touches later messages only. Completions already in `held` stay there, even after a new
    // reply is set, until takeHeld() hands them out.
    void hold() { setReply(nullptr); }
    std::size_t exchangeCount() {
        std::lock_guard guard(lock);
        return exchanges.size();
    }
    std::size_t snapshotCount() {
        std::lock_guard guard(lock);
        return snapshotQuestions.size();
    }
    std::size_t heldCount() {
        std::lock_guard guard(lock);
        return held.size();
    }
    // Empties the list under the lock and lets the caller run the completions outside it. Each one
    // is handed out once, and heldCount() starts again from 0.
    std::vector<Completion> takeHeld() {
        std::lock_guard guard(lock);
        return std::exchange(held, {});
    }
};

// Only the node differs between states, so the tests use it as a marker of which reply was stored
// last.
BrowserTunnelState browserState(std::string node) {
    BrowserTunnelState state;
    state.sampledAt = Date::fromUnix(test::fixtureNowUnix);
    state.running = true;
    state.ready = true;
    state.node = std::move(node);
    state.mode = "services";
    state.domains = {"example.org"};
    return state;
}

// The browser state travels as separately encoded bytes inside the reply. Without a node the field
// stays unset.
Bytes replyBytes(std::string progress, std::optional<std::string> node = std::nullopt) {
    FerrowinRuntime::Reply reply;
    reply.progress = std::move(progress);
    if (node) reply.browser = json::encodeBytes(browserState(*node));
    return json::encodeBytes(reply);
}

// A reply of exactly `size` bytes carrying the browser state of `node`.
Bytes replyOfSize(std::size_t size, const std::string& node) {
    // Each ASCII 'x' adds one byte to the encoded progress, so padding by the difference hits the
    // size exactly: if the bare reply took 200 bytes, 60,000 would need 59,800 of them. `size`
    // must not be below `bare`, as the unsigned subtraction would wrap.
    const std::size_t bare = replyBytes("", node).size();
    return replyBytes(std::string(size - bare, 'x'), node);
}

// An absent state gives nullopt, which compares unequal to any node name, so a wait such as `==
// "de-1"` simply goes on until something is stored.
std::optional<std::string> storedBrowserNode(const SharedSecureStore& store) {
    auto state = store.load<BrowserTunnelState>(SecureAccount::browserTunnelState);
    if (!state) return std::nullopt;
    return state->node;
}

class VPNModelSyncTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    // The routes, the tunnel's answers and the script are set up before the model is made and
    // loads its saved state. `answers` has a member initializer, so it already exists when this
    // body uses it.
    VPNModelSyncTest() {
        consent();
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()));
        answers->answerWith(replyBytes("", "de-1"));
        useScript({});
        makeModel();
        run(model->loadSavedState());
    }

    void useScript(test::ProviderScript script) {
        // Replaces any answer function the given script had, so a test that swaps scripts keeps
        // the same `answers`. The shared pointer is captured by value, which keeps the object
        // alive as long as the script's function is.
        script.answer = [answers = answers](const Bytes& message, Completion completion) {
            answers->answer(message, std::move(completion));
        };
        ferrowin->providers().setScript(std::move(script));
    }
    // Waits for the start task to end as well as for the connection, so the test doesn't go on in
    // the middle of a start. A failed ASSERT here returns from this helper only; the calling test
    // carries on.
    void connectAndWait() {
        model->connect("user_connect");
        ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }))
            << model->errorValue().toStdString();
    }
    void advance(double seconds) { ASSERT_TRUE(test::advanceProcessing(*time, seconds)); }
    bool loopRunning() const { return static_cast<bool>(model->directSyncTask()); }

    // One exchange run directly, as the diagnostics settings do.
    bool exchangeOnce() {
        bool result = false;
        const std::string session = model->manager()->identifier;
        // The lambda captures nothing and takes its inputs as parameters, because a coroutine
        // keeps its parameters in its own frame but not the closure it was called on.
        run([](VPNModel& m, std::string s, bool& out) -> boost::asio::awaitable<void> {
            const bool exchanged = co_await m.exchangeDirectState(std::move(s));
            out = exchanged;
        }(*model, session, result));
        return result;
    }

    std::shared_ptr<TunnelAnswers> answers = std::make_shared<TunnelAnswers>();
};

TEST_F(VPNModelSyncTest, OneLoopPerActivePeriodShowsProgressOnlyWhileConnecting) {
    test::ProviderScript script;
    script.start.reset();  // the start waits for the test
    useScript(script);
    answers->answerWith(replyBytes("Ищем сервер", "de-1"));
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return model->connectionProgress() == QStringLiteral("Ищем сервер"); }));
    EXPECT_EQ(model->status(), QStringLiteral("Подключаем"));
    EXPECT_EQ(storedBrowserNode(store), "de-1");
    EXPECT_EQ(answers->exchangeCount(), 1u);
    const QUuid generation = model->directSyncGeneration();
    const ModelTask loop = model->directSyncTask();

    // The next exchange follows a second after the last success.
    advance(0.9);
    // Virtual time stands at 0.9 s here. The bounded wait gives an early exchange a chance to show
    // itself before the last 0.1 s completes the second.
    EXPECT_FALSE(until([&] { return answers->exchangeCount() > 1; }, 100));
    advance(0.1);
    ASSERT_TRUE(until([&] { return answers->exchangeCount() == 2; }));

    // Connected: the same loop goes on and the tunnel's progress is no longer shown.
    provider()->completeStart();
    ASSERT_TRUE(until([&] { return model->connected(); }));
    EXPECT_FALSE(model->connectionProgress());
    // The new node is the proof that this reply was taken. Without it, an empty progress below
    // could just mean that the reply hadn't arrived yet.
    answers->answerWith(replyBytes("Проверено 1 из 3", "nl-2"));
    // The loop may still be taking the last reply when the test moves on, so
    // time moves in steps until its next exchange.
    ASSERT_TRUE(advanceUntil([&] { return storedBrowserNode(store) == "nl-2"; }));
    EXPECT_FALSE(model->connectionProgress());

    // Further status refreshes start no second loop.
    model->handleStatusChange();
    model->handleStatusChange();
    EXPECT_EQ(model->directSyncGeneration(), generation);
    EXPECT_TRUE(model->directSyncTask() == loop);
    const auto before = answers->exchangeCount();
    ASSERT_TRUE(advanceUntil([&] { return answers->exchangeCount() == before + 1; }));
    // A second loop would send its own message in the same virtual second, so exactly one more
    // exchange shows that a single loop is at work.
    EXPECT_FALSE(until([&] { return answers->exchangeCount() > before + 1; }, 100));
}

TEST_F(VPNModelSyncTest, ATunnelThatNeverAnswersEndsTheLoopUntilTheNextRefresh) {
    connectAndWait();
    // The first reply has to be stored before hold(), so that the one message held below is the
    // loop's next exchange.
    ASSERT_TRUE(until([&] { return storedBrowserNode(store) == "de-1"; }));
    answers->hold();
    advance(1);
    ASSERT_TRUE(until([&] { return answers->heldCount() == 1; }));
    // The held exchange is given 2 s: at 1.9 s the loop still waits, and the next 0.1 s ends it.
    advance(1.9);
    EXPECT_TRUE(loopRunning());
    advance(0.1);
    ASSERT_TRUE(until([&] { return !loopRunning(); }));
    advance(5);
    // Still the one message from before: five more seconds bring no retry.
    EXPECT_EQ(answers->heldCount(), 1u);
    // The browser state stays as the last reply left it while the tunnel runs.
    EXPECT_EQ(storedBrowserNode(store), "de-1");

    // The answer that comes after the wait is dropped.
    for (auto& completion : answers->takeHeld()) completion(replyBytes("", "late-1"));
    EXPECT_FALSE(until([&] { return storedBrowserNode(store) == "late-1"; }, 300));

    // The next status refresh starts a new loop of a new generation.
    const QUuid old = model->directSyncGeneration();
    // Set before the refresh, because the new loop's first exchange would otherwise be held like
    // the last one.
    answers->answerWith(replyBytes("", "fi-3"));
    model->handleStatusChange();
    EXPECT_TRUE(loopRunning());
    EXPECT_NE(model->directSyncGeneration(), old);
    ASSERT_TRUE(until([&] { return storedBrowserNode(store) == "fi-3"; }));
}

TEST_F(VPNModelSyncTest, RepliesAreTakenUpTo60000BytesAndWhenTheyDecode) {
    connectAndWait();
    // Checks the padding itself first, since the cases on both sides of the limit mean nothing if
    // the builder is off by a byte.
    ASSERT_EQ(replyOfSize(60000, "at-1").size(), 60000u);
    struct Case {
        const char* what;
        std::optional<Bytes> reply;
        bool applied;
    };
    const Case cases[] = {
        {"60,000 bytes", replyOfSize(60000, "at-1"), true},
        {"60,001 bytes", replyOfSize(60001, "at-1"), false},
        {"not JSON", toBytes("progress: yes"), false},
        {"JSON of another record", toBytes(R"({"kind":"direct-sync"})"), false},
        {"empty data", Bytes{}, false},
        {"no data", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier case stored, so that a state found afterwards can only come from
        // a reply taken since.
        store.remove(SecureAccount::browserTunnelState);
        answers->answerWith(c.reply);
        EXPECT_EQ(exchangeOnce(), c.applied);
        EXPECT_EQ(storedBrowserNode(store).has_value(), c.applied);
    }

    // In the loop, a refused reply ends it.
    answers->answerWith(replyOfSize(60001, "at-1"));
    // The refused exchange may already be in this count or may still come, hence at most one more
    // below rather than exactly one.
    const auto before = answers->exchangeCount();
    ASSERT_TRUE(advanceUntil([&] { return !loopRunning(); }));
    advance(3);
    EXPECT_LE(answers->exchangeCount(), before + 1);
    EXPECT_TRUE(model->connected());
}

TEST_F(VPNModelSyncTest, NewDiagnosticsSettingsReachTheTunnelAtOnce) {
    connectAndWait();
    ASSERT_TRUE(until([&] { return storedBrowserNode(store) == "de-1"; }));
    // Virtual time doesn't move between this count and the check, so the loop's one-second wait
    // can't run out and the extra exchange comes from the settings call.
    const auto sent = answers->exchangeCount();
    answers->answerWith(replyBytes("", "pl-4"));
    model->syncDiagnosticsSettings();
    ASSERT_TRUE(until([&] { return storedBrowserNode(store) == "pl-4"; }));
    EXPECT_EQ(answers->exchangeCount(), sent + 1);

    // Without a session nothing is sent.
    model->toggleConnection();
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
    const auto after = answers->exchangeCount();
    model->syncDiagnosticsSettings();
    EXPECT_FALSE(until([&] { return answers->exchangeCount() > after; }, 200));
}

TEST_F(VPNModelSyncTest, DisconnectEndsTheLoopAndDeletesTheBrowserState) {
    connectAndWait();
    ASSERT_TRUE(until([&] { return storedBrowserNode(store) == "de-1"; }));
    ASSERT_TRUE(loopRunning());
    const QUuid generation = model->directSyncGeneration();
    model->disconnect("user_disconnect");
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
    EXPECT_FALSE(loopRunning());
    EXPECT_NE(model->directSyncGeneration(), generation);
    EXPECT_FALSE(storedBrowserNode(store));
    const auto sent = answers->exchangeCount();
    // Three times the loop's interval, enough for a surviving loop to send again.
    advance(3);
    EXPECT_EQ(answers->exchangeCount(), sent);
}

TEST_F(VPNModelSyncTest, ATunnelThatGoesAwayMidExchangeLeavesNoBrowserState) {
    connectAndWait();
    // Applied: the loop now sleeps until the next second.
    ASSERT_TRUE(until([&] { return storedBrowserNode(store) == "de-1"; }));
    answers->hold();
    advance(1);
    ASSERT_TRUE(until([&] { return answers->heldCount() == 1; }));
    provider()->cancelWithError(Error("com.quillmere.tunnel", 3, "узел пропал"));
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен"); }));
    EXPECT_FALSE(loopRunning());
    EXPECT_FALSE(storedBrowserNode(store));

    // The answer still in flight must not bring the gone tunnel's state back.
    for (auto& completion : answers->takeHeld()) completion(replyBytes("Подключаемся", "gone-1"));
    advance(2);
    EXPECT_FALSE(until([&] { return storedBrowserNode(store).has_value(); }, 300));
    EXPECT_FALSE(model->connectionProgress());
    EXPECT_FALSE(loopRunning());
}

TEST_F(VPNModelSyncTest, TheSnapshotIsAskedOnlyWhileConnected) {
    // Spawns connectionSnapshot() and reports its answer once it has one.
    struct Ask {
        // Tells "answered with no snapshot" from "not answered yet"; `snapshot` is empty in both
        // cases.
        bool done = false;
        std::optional<ConnectionSnapshot> snapshot;
    };
    // The coroutine is detached and writes through the reference, so each Ask has to outlive it.
    // The test waits for `done` before it ends.
    auto ask = [&](Ask& out) {
        boost::asio::co_spawn(mainActor.get_executor(),
                              [](VPNModel& m, Ask& o) -> boost::asio::awaitable<void> {
                                  auto snapshot = co_await m.connectionSnapshot();
                                  o.snapshot = std::move(snapshot);
                                  // Set last, so that whoever sees `done` finds the snapshot
                                  // already in place.
                                  o.done = true;
                              }(*model, out),
                              boost::asio::detached);
    };

    test::ProviderScript script;
    script.start.reset();
    useScript(script);
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Подключаем"); }));
    Ask connecting;
    ask(connecting);
    ASSERT_TRUE(until([&] { return connecting.done; }));
    EXPECT_FALSE(connecting.snapshot);
    EXPECT_EQ(answers->snapshotCount(), 0u);

    provider()->completeStart();
    ASSERT_TRUE(until([&] { return model->connected(); }));
    ConnectionSnapshot expected;
    expected.session = "run-7";
    expected.node = "de-1";
    expected.ready = true;
    expected.mode = "services";
    expected.sampledAt = 120;
    expected.receivedBytes = 4096;
    expected.sentBytes = 512;
    // Tells the two kinds of message apart: the snapshot question gets `expected`, while the
    // loop's exchanges still get a valid reply and keep the loop running. `expected` is captured
    // by reference and must live as long as this reply is set.
    answers->setReply([&](const Bytes& message) -> std::optional<Bytes> {
        if (message == toBytes(connectionSnapshotMessage)) return json::encodeBytes(expected);
        return replyBytes("", "de-1");
    });
    Ask answered;
    ask(answered);
    ASSERT_TRUE(until([&] { return answered.done; }));
    ASSERT_TRUE(answered.snapshot);
    EXPECT_EQ(answered.snapshot->session, "run-7");
    EXPECT_EQ(answered.snapshot->receivedBytes, 4096u);

    answers->hold();
    const auto asked = answers->snapshotCount();
    Ask silent;
    ask(silent);
    // The question has to reach the tunnel before time moves, so that the 1.9 s and 0.1 s steps
    // measure its wait from the start. At 2 s it ends without a snapshot.
    ASSERT_TRUE(until([&] { return answers->snapshotCount() == asked + 1; }));
    advance(1.9);
    EXPECT_FALSE(silent.done);
    advance(0.1);
    ASSERT_TRUE(until([&] { return silent.done; }));
    EXPECT_FALSE(silent.snapshot);
}

}  // namespace
}  // namespace qm
