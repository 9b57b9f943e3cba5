// The tunnel service's activation state machine, the install-location rule
// and the one-shot reply box of the state exchange.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/direct_sync_request.hpp"
#include "app/shell/direct_system_extension.hpp"
#include "app/system/scripted_extension_activator.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

using Result = ExtensionActivator::Result;

// Filled in by the completion handler of a spawned activation. A cancelled run sets cancelled and
// leaves error empty, so an empty error alone does not mean success.
struct Outcome {
    bool done = false;
    std::optional<std::string> error;  // the failure's text
    bool cancelled = false;
};

// Members are destroyed in reverse order, so the tasks go first, then the progress list their
// callbacks write to, and the main actor that runs them goes last. Keep that order when adding
// members.
class DirectSystemExtensionTest : public ::testing::Test {
protected:
    // Only spawns the activation on the main actor; nothing has to have run when it returns. The
    // handler holds its own reference to the outcome, and the task is kept in tasks_ so that a
    // test can cancel the newest one.
    std::shared_ptr<Outcome> start() {
        auto outcome = std::make_shared<Outcome>();
        tasks_.push_back(ModelTask::spawn(mainActor.get_executor(),
                                          extension->activate([this](const std::string& text) { progress.push_back(text); }),
                                          [outcome](std::exception_ptr failure) {
                                              outcome->done = true;
                                              outcome->cancelled = isCancellationFailure(failure);
                                              if (failure && !outcome->cancelled) outcome->error = failureText(failure);
                                          }));
        return outcome;
    }
    // False means the activation did not end within the limit, so the outcome is read only after
    // this has been asserted.
    bool settle(const std::shared_ptr<Outcome>& outcome) {
        return test::processUntil([&] { return outcome->done; }, 5000);
    }

    QtExecutionContext mainActor;
    std::shared_ptr<ScriptedExtensionActivator> activator =
        std::make_shared<ScriptedExtensionActivator>(mainActor.get_executor());
    // The last field is true, which makes the location count as installed although both paths are
    // empty. Without it the activation would be refused before it reached the activator.
    std::unique_ptr<DirectSystemExtension> extension =
        std::make_unique<DirectSystemExtension>(activator, DirectSystemExtension::Location{{}, {}, true});
    std::vector<std::string> progress;
    std::vector<ModelTask> tasks_;
};

TEST_F(DirectSystemExtensionTest, EachAnswerOfTheSystemEndsTheWait) {
    struct Case {
        const char* what;
        std::function<void(ScriptedExtensionActivator&)> answer;
        std::optional<std::string> error;
        bool ready;
    };
    // Only completed makes the service ready. A pending reboot is an answer of the system, not a
    // failure, yet it reaches the caller as an error. A failure's reason is appended to a fixed
    // beginning, so "служба не установлена" comes back after "Не удалось включить VPN-расширение:
    // ".
    const Case cases[] = {
        {"completed", [](auto& a) { a.finish(Result::completed); }, std::nullopt, true},
        {"after a reboot", [](auto& a) { a.finish(Result::willCompleteAfterReboot); },
         "Перезагрузи компьютер, чтобы завершить обновление VPN-расширения.", false},
        {"failed", [](auto& a) { a.fail("служба не установлена"); },
         "Не удалось включить VPN-расширение: служба не установлена", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Readiness stays with the object, so reusing it after the completed case would end the
        // next activation without a request, and the wait for waiting() would fail. The activator
        // is shared by the cases, hence the look at its last request only.
        extension = std::make_unique<DirectSystemExtension>(activator, DirectSystemExtension::Location{{}, {}, true});
        auto outcome = start();
        ASSERT_TRUE(test::processUntil([&] { return extension->waiting(); }));
        EXPECT_EQ(activator->requests().back(), "com.quillmere.Ferrowin");
        c.answer(*activator);
        ASSERT_TRUE(settle(outcome));
        EXPECT_EQ(outcome->error, c.error);
        EXPECT_EQ(extension->ready(), c.ready);
        EXPECT_FALSE(extension->waiting());
    }
    // Not ready after a failure: the next call submits a new request.
    const auto before = activator->requests().size();
    // The last case of the table failed, so this extension is still not ready. Three requests were
    // made by then, one for each case, and this call must bring the fourth.
    auto again = start();
    ASSERT_TRUE(test::processUntil([&] { return activator->requests().size() == before + 1; }));
    activator->finish(Result::completed);
    ASSERT_TRUE(settle(again));
    EXPECT_FALSE(again->error);
}

TEST_F(DirectSystemExtensionTest, ReadyLastsForTheProcess) {
    auto first = start();
    ASSERT_TRUE(test::processUntil([&] { return extension->waiting(); }));
    activator->finish(Result::completed);
    ASSERT_TRUE(settle(first));
    // No answer is scripted for this call: it can end only because the extension is already ready,
    // and the request count stays at 1.
    auto second = start();
    ASSERT_TRUE(settle(second));
    EXPECT_FALSE(second->error);
    EXPECT_EQ(activator->requests().size(), 1u);
    // A late failure of an old request does not undo it.
    activator->fail("поздно");
    // Lets anything the late failure has queued run first; otherwise the check below could pass
    // before the failure had any effect.
    QCoreApplication::processEvents();
    EXPECT_TRUE(extension->ready());
}

TEST_F(DirectSystemExtensionTest, TheApprovalHintGoesToTheWaitersProgressOnly) {
    auto first = start();
    ASSERT_TRUE(test::processUntil([&] { return extension->waiting(); }));
    // A second activation while the first waits is refused; the first goes on.
    auto second = start();
    ASSERT_TRUE(settle(second));
    EXPECT_EQ(second->error, "Дождись разрешения VPN-расширения: введи пароль администратора в открытом окне.");
    activator->askForApproval();
    // Both activations write to the same progress list, so exactly one entry shows that the
    // refused one did not receive the hint too. The hint does not end the wait: the first
    // activation still needs the answer given below.
    ASSERT_TRUE(test::processUntil([&] { return progress.size() == 1; }));
    EXPECT_EQ(progress[0], "Разреши расширение Квиллмира: введи пароль администратора, когда система его спросит.");
    activator->finish(Result::completed);
    ASSERT_TRUE(settle(first));
    EXPECT_FALSE(first->error);
    EXPECT_EQ(activator->requests().size(), 1u);
    // A hint with no one waiting goes nowhere.
    activator->askForApproval();
    QCoreApplication::processEvents();
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(DirectSystemExtensionTest, CancellingTheWaiterEndsItButNotTheRequest) {
    auto first = start();
    ASSERT_TRUE(test::processUntil([&] { return extension->waiting(); }));
    // The newest task is the first activation here. Cancelling it ends the waiting coroutine,
    // while the extension goes on listening for the result of the request already submitted.
    tasks_.back().cancel();
    ASSERT_TRUE(settle(first));
    EXPECT_TRUE(first->cancelled);
    EXPECT_FALSE(extension->waiting());
    // The request's late completion still makes the service ready.
    activator->finish(Result::completed);
    ASSERT_TRUE(test::processUntil([&] { return extension->ready(); }));
}

TEST_F(DirectSystemExtensionTest, OutsideTheInstallPrefixNothingIsAsked) {
    // The executable lies outside the prefix and the last field is false, so the activation fails
    // by itself, with no answer from the activator and no request made.
    extension = std::make_unique<DirectSystemExtension>(
        activator, DirectSystemExtension::Location{"/home/u/Downloads/quillmere", "/usr", false});
    auto outcome = start();
    ASSERT_TRUE(settle(outcome));
    EXPECT_EQ(outcome->error, "Установи Квиллмир из пакета, затем запусти его из меню приложений.");
    EXPECT_TRUE(activator->requests().empty());
}

TEST(InstallLocation, TheExecutableMustLieUnderThePrefix) {
    using L = DirectSystemExtension::Location;
    // The prefix is compared by whole path components after the path is resolved: "/usr/localx"
    // merely begins with the same letters as "/usr/local", and "/usr/local/../../tmp/quillmere" is
    // really "/tmp/quillmere". A slash at the end of the prefix does no harm. The prefix itself,
    // an empty path and a relative one are refused. In the last row the flag is true and the path
    // under "/home" is accepted regardless of the prefix.
    const std::pair<L, bool> cases[] = {
        {L{"/usr/bin/quillmere", "/usr", false}, true},
        {L{"/usr/local/bin/quillmere", "/usr/local/", false}, true},
        {L{"/usr/localx/bin/quillmere", "/usr/local", false}, false},
        {L{"/usr/local/../../tmp/quillmere", "/usr/local", false}, false},
        {L{"/opt/quillmere/bin/quillmere", "/usr", false}, false},
        {L{"/usr", "/usr", false}, false},
        {L{"", "/usr", false}, false},
        {L{"bin/quillmere", "/usr", false}, false},
        {L{"/home/u/build/app/quillmere", "/usr/local", true}, true},
    };
    for (const auto& [location, installed] : cases) {
        EXPECT_EQ(DirectSystemExtension::isInstalled(location), installed) << location.executable;
    }
}

class DirectSyncRequestTest : public ::testing::Test {
protected:
    struct Exchange {
        bool done = false;
        std::optional<Bytes> reply;
    };
    // Starts the exchange on the main actor and returns before it has ended. An empty reply stands
    // for a timeout as well as for a failed send, so tests look at done first.
    std::shared_ptr<Exchange> exchange(DirectSyncRequest::Sender send) {
        auto result = std::make_shared<Exchange>();
        boost::asio::co_spawn(mainActor.get_executor(),
                              DirectSyncRequest::exchange(mainActor.get_executor(), *time, std::move(send)),
                              [result](std::exception_ptr, std::optional<Bytes> reply) {
                                  result->reply = std::move(reply);
                                  result->done = true;
                              });
        return result;
    }

    QtExecutionContext mainActor;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // The reply callback handed to the sender. Keeping it lets a test answer when it likes: in
    // time, twice or too late.
    std::function<void(std::optional<Bytes>)> held;
};

TEST_F(DirectSyncRequestTest, TheFirstOfReplyAndTimeoutWins) {
    // A reply within the 2 seconds.
    auto answered = exchange([this](auto onReply) { held = std::move(onReply); });
    ASSERT_TRUE(test::processUntil([&] { return static_cast<bool>(held); }));
    held(toBytes("r1"));
    held(toBytes("r2"));  // a second reply is dropped
    ASSERT_TRUE(test::processUntil([&] { return answered->done; }));
    EXPECT_EQ(answered->reply, toBytes("r1"));
    ASSERT_TRUE(test::advanceProcessing(*time, 5));  // the cancelled timeout does nothing
    QCoreApplication::processEvents();

    // No reply: none after 2 seconds; the late reply is dropped.
    held = nullptr;
    auto silent = exchange([this](auto onReply) { held = std::move(onReply); });
    // The callback was reset above because the one from the first exchange would satisfy this wait
    // before the new send had run.
    ASSERT_TRUE(test::processUntil([&] { return static_cast<bool>(held); }));
    ASSERT_TRUE(test::advanceProcessing(*time, 1.9));
    QCoreApplication::processEvents();
    EXPECT_FALSE(silent->done);
    // Brings the total to 2.1 seconds since the timeout was armed, just past the limit of 2; at
    // 1.9 the exchange was still open.
    ASSERT_TRUE(test::advanceProcessing(*time, 0.2));
    ASSERT_TRUE(test::processUntil([&] { return silent->done; }));
    EXPECT_FALSE(silent->reply);
    held(toBytes("late"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(silent->reply);

    // A send that fails at once: none at once.
    auto failed = exchange([](auto) { throw OstaError::message("нет сеанса"); });
    // Virtual time is not advanced here, so the end can only come from the exception thrown by the
    // send.
    ASSERT_TRUE(test::processUntil([&] { return failed->done; }));
    EXPECT_FALSE(failed->reply);

    // A reply handler dropped unanswered still ends the wait by the timeout.
    auto dropped = exchange([](auto) {});
    // The exchange starts from a posted step: its timeout must be armed
    // before time moves.
    ASSERT_TRUE(test::processUntil([&] { return time->pendingTimers() > 0; }));
    ASSERT_TRUE(test::advanceProcessing(*time, 2));
    ASSERT_TRUE(test::processUntil([&] { return dropped->done; }));
}

}  // namespace
}  // namespace qm
