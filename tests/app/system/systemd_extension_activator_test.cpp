// The Linux activation of the tunnel service against the real daemon's
// socket and a scripted service manager.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/core/qt_executor.hpp"
#include "app/system/systemd_extension_activator.hpp"
#include "platform/core/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"
#include "tests/support/scripted_ferrowin.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

using Result = ExtensionActivator::Result;

// A service manager that knows the unit in a given state and runs `onStart`
// when asked to start it.
class ScriptedUnits final : public SystemdUnits {
public:
    // The step is recorded before the throw, so a query that fails still shows in `steps`. An
    // empty `state` plays a service manager that cannot be reached.
    boost::asio::awaitable<std::string> loadState(std::string unit) override {
        steps.push_back("state " + unit);
        if (!state) throw Error("org.freedesktop.systemd1", 1, "no bus");
        co_return *state;
    }
    // A refusal comes first, so a refused start never runs `onStart`. The hook runs inside the
    // call, so its daemon object exists by the time the caller's await returns.
    boost::asio::awaitable<void> startUnit(std::string unit) override {
        steps.push_back("start " + unit);
        if (refusal) throw Error("org.freedesktop.systemd1", 1, *refusal);
        if (onStart) onStart();
        co_return;
    }
    std::optional<std::string> state = "loaded";
    std::optional<std::string> refusal;
    // May stay empty: the start then succeeds although nothing begins to listen, which is how the
    // silent start is played.
    std::function<void()> onStart;
    std::vector<std::string> steps;
};

class SystemdExtensionActivatorTest : public ::testing::Test {
protected:
    // The client works on the runtime's executor and the activator on the Qt thread's, so nothing
    // is answered unless a test pumps events. Both sides share `time`, so one advance moves the
    // timers of both.
    SystemdExtensionActivatorTest() {
        tunnels = std::make_shared<TunnelManagerClient>(runtime.executor(), socket().string());
        activator = std::make_unique<SystemdExtensionActivator>(mainActor.get_executor(), *time, tunnels, units);
    }
    // Users go before what they use: the activator before the client it was given, the daemon
    // before the runtime it was built on.
    ~SystemdExtensionActivatorTest() override {
        activator.reset();
        tunnels.reset();
        ferrowin.reset();
        runtime.stop();
    }
    // The client looks here and `startDaemon` puts the daemon's folder at the same `ferrowin`
    // path; the two must change together.
    std::filesystem::path socket() const { return dir.path() / "ferrowin" / "run" / "ferrowin.sock"; }
    void startDaemon() { ferrowin = std::make_unique<test::ScriptedFerrowin>(runtime, dir.path() / "ferrowin"); }

    // Submits a request; the answers land in `answers`.
    void submit() {
        ExtensionActivator::Callbacks callbacks;
        callbacks.needsUserApproval = [this] { answers.push_back("approval"); };
        // Any result but `completed` is noted as "reboot". `ended` does not count that as an end,
        // so such an answer makes the waiting test fail.
        callbacks.finished = [this](Result result) {
            answers.push_back(result == Result::completed ? "completed" : "reboot");
        };
        callbacks.failed = [this](std::string text) { answers.push_back("failed " + text); };
        activator->submit("com.quillmere.Ferrowin", std::move(callbacks));
    }
    bool ended() const {
        return !answers.empty() && (answers.back() == "completed" || answers.back().rfind("failed", 0) == 0);
    }

    test::TempDir dir;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // Declared after `time`, which its initializer reads.
    Runtime runtime{1, time};
    QtExecutionContext mainActor;
    std::unique_ptr<test::ScriptedFerrowin> ferrowin;
    std::shared_ptr<ScriptedUnits> units = std::make_shared<ScriptedUnits>();
    std::shared_ptr<TunnelManagerClient> tunnels;
    std::unique_ptr<SystemdExtensionActivator> activator;
    std::vector<std::string> answers;
};

TEST_F(SystemdExtensionActivatorTest, ARunningDaemonOfOurVersionIsReady) {
    startDaemon();
    submit();
    ASSERT_TRUE(test::processUntil([&] { return ended(); }));
    EXPECT_EQ(answers, std::vector<std::string>{"completed"});
    // A daemon that already answers must be accepted without asking the service manager at all.
    EXPECT_TRUE(units->steps.empty());
}

TEST_F(SystemdExtensionActivatorTest, AServiceThatIsNotInstalledFailsSayingSo) {
    for (std::optional<std::string> state : {std::optional<std::string>("not-found"), std::optional<std::string>("masked"),
                                             std::optional<std::string>()}) {
        SCOPED_TRACE(state.value_or("no service manager"));
        // Without this, `ended` would be true at once from the previous state's failure.
        answers.clear();
        units->state = state;
        submit();
        ASSERT_TRUE(test::processUntil([&] { return ended(); }));
        // The whole list is compared, so an approval hint before the failure would fail the test
        // as well.
        EXPECT_EQ(answers, std::vector<std::string>{"failed " + std::string(SystemdExtensionActivator::notInstalledText)});
    }
}

TEST_F(SystemdExtensionActivatorTest, AnInstalledServiceIsStartedWithTheApprovalHint) {
    // The daemon appears only inside the start call, so the first look at the socket finds nothing
    // and the activator has to go through the unit.
    units->onStart = [this] { startDaemon(); };
    submit();
    ASSERT_TRUE(test::processUntil([&] { return ended(); }));
    EXPECT_EQ(answers, (std::vector<std::string>{"approval", "completed"}));
    EXPECT_EQ(units->steps, (std::vector<std::string>{"state ferrowin.service", "start ferrowin.service"}));
}

TEST_F(SystemdExtensionActivatorTest, ARefusedOrSilentStartFails) {
    units->refusal = "org.freedesktop.PolicyKit1.Error.NotAuthorized";
    submit();
    ASSERT_TRUE(test::processUntil([&] { return ended(); }));
    EXPECT_EQ(answers.back(), "failed " + std::string(SystemdExtensionActivator::startRefusedText) +
                                  "org.freedesktop.PolicyKit1.Error.NotAuthorized");

    // Started, but the socket never answers: failed after ten seconds of retries.
    answers.clear();
    // The unit is still "loaded" and `onStart` is empty, so this start is accepted and no socket
    // ever appears.
    units->refusal.reset();
    submit();
    // Waits for the first answer of this request before any virtual time moves.
    ASSERT_TRUE(test::processUntil([&] { return answers.size() == 1; }));
    // Each step waits until the activator has armed a timer (its retry pause
    // or a call's time-out): moving time before that would skip a retry on
    // a loaded machine. A step that fired only a time-out costs an extra
    // step, hence the slack in the bound.
    for (int i = 0; i < 4 * SystemdExtensionActivator::retries && !ended(); ++i) {
        ASSERT_TRUE(test::processUntil([&] { return ended() || time->pendingTimers() > 0; }));
        if (ended()) break;
        ASSERT_TRUE(test::advanceProcessing(*time, SystemdExtensionActivator::retryInterval));
    }
    ASSERT_TRUE(test::processUntil([&] { return ended(); }));
    EXPECT_EQ(answers.back(), "failed " + std::string(SystemdExtensionActivator::silentText));
}

}  // namespace
}  // namespace qm
