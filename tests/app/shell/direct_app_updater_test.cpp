// The updater's phases and the quit gate, over a scripted engine and a model
// whose stop a test ends (succeeds, fails) or leaves running: the rows of the
// termination and phase tables, the questions and their "Позже", the update
// command's enabled rule and an abort that clears everything.
#include "app/shell/direct_app_updater.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "app/shell/app_shell.hpp"
#include "app/shell/direct_update_model.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/pim_alert.hpp"
#include "app/shell/update_engine.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/runtime/pending_completion.hpp"
#include "tests/app/support/view_fixture.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {
namespace {

using Termination = DirectAppUpdater::Termination;
using StopWaiter = PendingCompletion<void(std::exception_ptr)>;

// The connection model as the updater sees it: each stop waits until the
// test ends it.
class FakeModel : public QObject, public DirectUpdateModel {
public:
    boost::asio::awaitable<void> stopForUpdate(bool resume) override {
        stops.push_back(resume);
        auto start = [this](std::shared_ptr<StopWaiter> waiter) { waiting.push_back(std::move(waiter)); };
        co_await initiatePending<void(std::exception_ptr)>(std::move(start), boost::asio::use_awaitable);
    }
    bool connected() const noexcept override { return vpnConnected; }
    bool busy() const noexcept override { return vpnBusy; }
    void updateAborted() override { ++aborts; }

    // Ends the oldest running stop, with `failure` or successfully.
    void endStop(const std::string& failure = {}) {
        ASSERT_FALSE(waiting.empty());
        auto waiter = waiting.front();
        waiting.pop_front();
        waiter->complete(failure.empty() ? nullptr : std::make_exception_ptr(OstaError::message(failure)));
    }

    bool vpnConnected = false;
    bool vpnBusy = false;
    std::vector<bool> stops;
    std::deque<std::shared_ptr<StopWaiter>> waiting;
    int aborts = 0;
};

class DirectAppUpdaterTest : public ::testing::Test {
protected:
    DirectAppUpdaterTest()
        : engine(std::make_shared<ScriptedUpdateEngine>(true)),
          alerts(mainActor.get_executor()),
          updater(mainActor.get_executor(), engine, &alerts) {}

    void link() { updater.link(model, model); }
    // Lets queued work run until `condition` holds.
    static bool settle(const std::function<bool()>& condition) { return test::processUntil(condition, 5000); }
    static void settle() { test::processUntil([] { return false; }, 20); }

    // The alert on screen: its title, or none.
    std::optional<QString> shownAlert() const {
        if (!alerts.current()) return std::nullopt;
        return alerts.current()->title();
    }
    // Answers the alert on screen with its button `index`.
    void answer(int index) {
        ASSERT_TRUE(alerts.current());
        emit alerts.current()->buttons().at(index)->triggered();
        alerts.finishCurrent();
        settle();
    }
    // A quit request; `replies` collects the later replies.
    Termination quit() {
        return updater.answerTermination([this](bool terminate) { replies.push_back(terminate); });
    }

    QtExecutionContext mainActor;
    std::shared_ptr<ScriptedUpdateEngine> engine;
    PimAlertPresenter alerts;
    DirectAppUpdater updater;
    FakeModel model;
    std::vector<bool> replies;
};

TEST_F(DirectAppUpdaterTest, TheModelLinksOnceAndStartsTheEngine) {
    EXPECT_FALSE(engine->started());
    EXPECT_FALSE(updater.canCheck());
    link();
    EXPECT_TRUE(engine->started());
    EXPECT_TRUE(updater.canCheck());
    FakeModel other;
    updater.link(other, other);
    EXPECT_TRUE(updater.linked());
    updater.checkForUpdates();
    EXPECT_EQ(engine->checks(), 1);
}

TEST_F(DirectAppUpdaterTest, QuittingBeforeTheModelLinksEndsAtOnce) {
    EXPECT_EQ(quit(), Termination::now);
    EXPECT_TRUE(model.stops.empty());
}

TEST_F(DirectAppUpdaterTest, APlainQuitStopsTheTunnelWithoutARecordThenQuits) {
    link();
    model.vpnConnected = true;
    EXPECT_EQ(quit(), Termination::later);
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));
    EXPECT_EQ(model.stops, std::vector<bool>{false});
    EXPECT_FALSE(shownAlert());  // no question outside an update

    // A second quit while the first stops the tunnel is cancelled at once.
    EXPECT_EQ(quit(), Termination::cancel);
    EXPECT_TRUE(replies.empty());

    model.endStop();
    ASSERT_TRUE(settle([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_TRUE(updater.prepared());
    EXPECT_FALSE(updater.terminationPending());
    // Prepared: the next request is answered now.
    EXPECT_EQ(quit(), Termination::now);
}

TEST_F(DirectAppUpdaterTest, APlainQuitEndsEvenWhenTheTunnelDoesNotStop) {
    link();
    model.vpnConnected = true;
    ASSERT_EQ(quit(), Termination::later);
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));
    model.endStop("Не удалось остановить VPN. Отключи его и снова нажми «Проверить обновления».");
    ASSERT_TRUE(settle([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, std::vector<bool>{true});
    settle();
    EXPECT_FALSE(shownAlert()) << "no update text after a plain quit";
}

TEST_F(DirectAppUpdaterTest, AQuitDuringAnInstallationAsksWhileTheVPNIsInUse) {
    struct Case {
        const char* name;
        bool connected;
        bool busy;
        std::optional<int> button;  // the answer to the question; none: no question
        std::vector<bool> stops;
        std::optional<std::string> stopFailure;
        std::vector<bool> replies;
        std::optional<QString> alertAfter;
    };
    const std::vector<Case> cases{
        {"off: no question, a stop with the record", false, false, std::nullopt, {true}, std::nullopt, {true}, {}},
        {"connected, confirmed", true, false, 0, {true}, std::nullopt, {true}, {}},
        {"busy, confirmed", false, true, 0, {true}, std::nullopt, {true}, {}},
        {"connected, later", true, false, 1, {}, std::nullopt, {false}, {}},
        {"confirmed, the stop fails", true, false, 0, {true}, std::string("Туннель не остановился"), {false},
         QString::fromUtf8(DirectAppUpdater::errorTitle)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto caseEngine = std::make_shared<ScriptedUpdateEngine>(true);
        DirectAppUpdater caseUpdater(mainActor.get_executor(), caseEngine, &alerts);
        FakeModel caseModel;
        caseModel.vpnConnected = c.connected;
        caseModel.vpnBusy = c.busy;
        caseUpdater.link(caseModel, caseModel);
        caseEngine->announceInstall();
        ASSERT_TRUE(caseUpdater.installing());
        std::vector<bool> caseReplies;
        ASSERT_EQ(caseUpdater.answerTermination([&](bool terminate) { caseReplies.push_back(terminate); }),
                  Termination::later);
        if (c.button) {
            ASSERT_TRUE(settle([&] { return alerts.current() != nullptr; }));
            EXPECT_EQ(alerts.current()->title(), QString::fromUtf8(DirectAppUpdater::confirmTitle));
            EXPECT_EQ(alerts.current()->message(), QString::fromUtf8(DirectAppUpdater::confirmMessage));
            EXPECT_EQ(caseUpdater.answerTermination([](bool) {}), Termination::cancel);
            answer(*c.button);
        }
        if (!c.stops.empty()) {
            ASSERT_TRUE(settle([&] { return caseModel.waiting.size() == 1; }));
            caseModel.endStop(c.stopFailure.value_or(""));
        }
        ASSERT_TRUE(settle([&] { return !caseReplies.empty(); }));
        EXPECT_EQ(caseModel.stops, c.stops);
        EXPECT_EQ(caseReplies, c.replies);
        EXPECT_FALSE(caseUpdater.terminationPending());
        settle();
        EXPECT_EQ(shownAlert(), c.alertAfter);
        if (c.stopFailure) {
            EXPECT_EQ(alerts.current()->message(), QString::fromStdString(*c.stopFailure));
            EXPECT_EQ(alerts.current()->buttons().at(0)->text(), QString::fromUtf8(DirectAppUpdater::errorButton));
            answer(0);
        }
    }
}

TEST_F(DirectAppUpdaterTest, WithTheVPNOffTheRelaunchGoesOnWithoutAQuestion) {
    link();
    engine->announceInstall();
    EXPECT_TRUE(engine->finishInstall());
    EXPECT_TRUE(updater.relaunchPending());
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));
    EXPECT_TRUE(updater.preparing());
    EXPECT_FALSE(updater.commandEnabled());  // a stop runs
    EXPECT_EQ(quit(), Termination::cancel);  // a quit while preparing
    model.endStop();
    ASSERT_TRUE(settle([&] { return engine->relaunches() == 1; }));
    EXPECT_EQ(model.stops, std::vector<bool>{true});
    EXPECT_FALSE(updater.relaunchPending());
    EXPECT_FALSE(updater.preparing());
    EXPECT_TRUE(updater.prepared());
    EXPECT_FALSE(shownAlert());
    EXPECT_EQ(quit(), Termination::now);
}

TEST_F(DirectAppUpdaterTest, LaterKeepsTheUpdateWaitingAndTheCommandAsksAgain) {
    link();
    model.vpnConnected = true;
    engine->setBusy(true);  // the engine cannot check while it installs
    engine->announceInstall();
    engine->finishInstall();
    ASSERT_TRUE(settle([&] { return shownAlert().has_value(); }));
    EXPECT_EQ(*shownAlert(), QString::fromUtf8(DirectAppUpdater::confirmTitle));
    EXPECT_EQ(alerts.current()->buttons().at(0)->text(), QString::fromUtf8(DirectAppUpdater::confirmButton));
    EXPECT_EQ(alerts.current()->buttons().at(1)->text(), QString::fromUtf8(DirectAppUpdater::laterButton));
    answer(1);  // "Позже"
    EXPECT_TRUE(model.stops.empty());
    EXPECT_TRUE(updater.relaunchPending());
    EXPECT_TRUE(updater.commandEnabled());

    updater.checkForUpdates();  // asks again, and no check of the engine
    EXPECT_EQ(engine->checks(), 0);
    ASSERT_TRUE(settle([&] { return shownAlert().has_value(); }));
    answer(0);  // "Обновить и перезапустить"
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));

    // The stop fails: the error, and the update still waits.
    model.endStop("Не удалось остановить VPN. Отключи его и снова нажми «Проверить обновления».");
    ASSERT_TRUE(settle([&] { return shownAlert().has_value(); }));
    EXPECT_EQ(*shownAlert(), QString::fromUtf8(DirectAppUpdater::errorTitle));
    EXPECT_EQ(alerts.current()->message(),
              QStringLiteral("Не удалось остановить VPN. Отключи его и снова нажми «Проверить обновления»."));
    answer(0);
    EXPECT_TRUE(updater.relaunchPending());
    EXPECT_FALSE(updater.preparing());
    EXPECT_FALSE(updater.prepared());
    EXPECT_TRUE(updater.commandEnabled());
    EXPECT_EQ(engine->relaunches(), 0);

    updater.checkForUpdates();
    ASSERT_TRUE(settle([&] { return shownAlert().has_value(); }));
    answer(0);
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));
    model.endStop();
    ASSERT_TRUE(settle([&] { return engine->relaunches() == 1; }));
}

TEST_F(DirectAppUpdaterTest, TheCommandIsEnabledWhenItCanCheckOrAnUpdateWaitsAndNoStopRuns) {
    link();
    model.vpnConnected = true;
    // Can check, nothing waiting, no stop.
    EXPECT_TRUE(updater.commandEnabled());
    engine->setBusy(true);
    EXPECT_FALSE(updater.commandEnabled());
    // An update waiting (the user said "Позже"), the engine busy.
    engine->announceInstall();
    engine->finishInstall();
    ASSERT_TRUE(settle([&] { return shownAlert().has_value(); }));
    answer(1);
    EXPECT_TRUE(updater.commandEnabled());
    // A stop running.
    updater.checkForUpdates();
    ASSERT_TRUE(settle([&] { return shownAlert().has_value(); }));
    answer(0);
    ASSERT_TRUE(settle([&] { return updater.preparing(); }));
    EXPECT_FALSE(updater.commandEnabled());
    engine->setBusy(false);
    EXPECT_FALSE(updater.commandEnabled());
    model.endStop();
    ASSERT_TRUE(settle([&] { return !updater.preparing(); }));
    EXPECT_TRUE(updater.commandEnabled());  // the engine can check again
}

TEST_F(DirectAppUpdaterTest, AnAbortClearsEverything) {
    link();
    engine->announceInstall();
    engine->finishInstall();
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));
    model.endStop();
    ASSERT_TRUE(settle([&] { return updater.prepared(); }));

    engine->abort(QStringLiteral("Пакет не прошёл проверку"));
    EXPECT_FALSE(updater.installing());
    EXPECT_FALSE(updater.prepared());
    EXPECT_FALSE(updater.relaunchPending());
    EXPECT_EQ(model.aborts, 1);
    settle();
    EXPECT_FALSE(shownAlert());  // the engine shows its own error
    // A quit is a plain one again.
    model.vpnConnected = true;
    EXPECT_EQ(quit(), Termination::later);
    ASSERT_TRUE(settle([&] { return model.waiting.size() == 1; }));
    EXPECT_EQ(model.stops.back(), false);
    model.endStop();
}

TEST(DirectAppUpdaterShell, EveryQuitGoesThroughTheGateAndTheAppHidesWhileTheTunnelStops) {
    test::ViewFixture view;
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    AppShell& shell = *view.app().shell();
    int quits = 0;
    shell.setQuit([&] { ++quits; });
    // Without the connection model linked the app ends at once.
    shell.requestQuit();
    EXPECT_EQ(quits, 1);
    // No update feed in this build: the command is disabled.
    EXPECT_FALSE(shell.canCheckForUpdates());

    FakeModel model;
    model.vpnConnected = true;
    view.app().updater()->link(model, model);
    shell.requestQuit();
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(test::processUntil([&] { return model.waiting.size() == 1; }));
    shell.requestQuit();  // the second is cancelled
    EXPECT_EQ(quits, 1);
    model.endStop();
    ASSERT_TRUE(test::processUntil([&] { return quits == 2; }));
    EXPECT_EQ(model.stops, std::vector<bool>{false});
}

}  // namespace
}  // namespace qm
