// The unread-reply poll against the fake support thread in virtual time:
// its four gates, one notification per new reply, and its memory of what it
// notified.
#include <gtest/gtest.h>

#include "app/support/support_notifications.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "tests/app/support/support_chat_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;

class PollFixture : public test::SupportChatFixture {
public:
    PollFixture()
        : poll(api(), mainActor.get_executor(), runtime.timers(), notifier,
               SupportNotifications::Gates{[this] { return pushRegistered; }, [this] { return consented; },
                                           [this] { return chatShown; }, [this] { return accessStored; }}) {}

    std::size_t unreadAsks() const { return requestsTo("support/unread"); }
    // The identifiers notified so far.
    std::vector<std::string> notified() const {
        std::vector<std::string> ids;
        for (const auto& request : notifier->added) ids.push_back(request.identifier);
        return ids;
    }
    // One more pass of the poll, 30 seconds on (with closed gates, just the time).
    void nextPass() {
        const auto asked = unreadAsks();
        if (!gatesOpen()) {
            pass(SupportNotifications::periodSeconds);
            return;
        }
        ASSERT_TRUE(passUntil(SupportNotifications::periodSeconds, [&] { return unreadAsks() > asked; }));
        // The answer is applied on the Qt thread after it arrives.
        test::processUntil([] { return false; }, 100);
    }
    bool gatesOpen() const { return !pushRegistered && consented && !chatShown && accessStored; }
    void setUnread(int count, std::string lastID) {
        community.setSupportUnreadAnswer(R"({"count":)" + std::to_string(count) + R"(,"lastID":")" + lastID + "\"}");
    }

    bool pushRegistered = false;
    bool consented = true;
    bool chatShown = false;
    bool accessStored = true;
    std::shared_ptr<RecordingUserNotifier> notifier = std::make_shared<RecordingUserNotifier>();
    SupportNotifications poll;
};

TEST(SupportNotifications, EachClosedGateStopsTheRequest) {
    const std::vector<std::pair<const char*, std::function<void(PollFixture&)>>> gates{
        {"push registered", [](PollFixture& f) { f.pushRegistered = true; }},
        {"no consent", [](PollFixture& f) { f.consented = false; }},
        {"chat shown", [](PollFixture& f) { f.chatShown = true; }},
        {"no access", [](PollFixture& f) { f.accessStored = false; }},
    };
    for (const auto& [name, close] : gates) {
        SCOPED_TRACE(name);
        PollFixture f;
        f.setUnread(2, "r1");
        close(f);
        f.poll.start();
        test::processUntil([&] { return f.poll.running(); });
        f.nextPass();
        EXPECT_EQ(f.unreadAsks(), 0u);
        EXPECT_TRUE(f.notified().empty());
    }
}

TEST(SupportNotifications, OneNotificationPerNewReply) {
    PollFixture f;
    f.setUnread(0, "r0");
    f.poll.start();
    ASSERT_TRUE(test::processUntil([&] { return f.unreadAsks() == 1; }));
    test::processUntil([] { return false; }, 50);
    EXPECT_TRUE(f.notified().empty());  // nothing unread

    f.setUnread(2, "r1");
    f.nextPass();
    f.nextPass();  // the same reply again
    f.setUnread(3, "r2");
    f.nextPass();
    EXPECT_EQ(f.notified(), (std::vector<std::string>{"support-r1", "support-r2"}));
    ASSERT_FALSE(f.notifier->added.empty());
    EXPECT_EQ(f.notifier->added[0].title, "Ответ поддержки");
    EXPECT_EQ(f.notifier->added[0].body, "Вам ответили в чате Квиллмира");
    EXPECT_EQ(f.notifier->added[0].delaySeconds, 0);

    // A failed request neither notifies nor forgets.
    f.setUnread(4, "r3");
    // Both entry points fail this pass.
    f.community.failNext("support/unread", FakeReply::json(R"({"error":"Сбой"})", 503));
    f.community.failNext("support/unread", FakeReply::json(R"({"error":"Сбой"})", 503));
    f.nextPass();
    EXPECT_EQ(f.notified().size(), 2u);
    f.setUnread(3, "r2");
    f.nextPass();
    EXPECT_EQ(f.notified().size(), 2u);

    // A second start while the loop runs starts nothing.
    const auto asked = f.unreadAsks();
    f.poll.start();
    test::processUntil([] { return false; }, 50);
    EXPECT_EQ(f.unreadAsks(), asked);

    // A new loop notifies again for the reply the last one notified.
    f.poll.stop();
    ASSERT_TRUE(test::processUntil([&] { return !f.poll.running(); }));
    f.poll.start();
    ASSERT_TRUE(test::processUntil([&] { return f.notified().size() == 3; }));
    EXPECT_EQ(f.notified().back(), "support-r2");
}

TEST(SupportNotifications, AnEmptyLastIDIsNotARepliesIdentity) {
    PollFixture f;
    f.setUnread(2, "");
    f.poll.start();
    ASSERT_TRUE(test::processUntil([&] { return f.unreadAsks() == 1; }));
    test::processUntil([] { return false; }, 50);
    EXPECT_TRUE(f.notified().empty());
    // A null answer (an empty thread) is nothing unread.
    f.community.setSupportUnreadAnswer("null");
    f.nextPass();
    EXPECT_TRUE(f.notified().empty());
}

TEST(SupportNotifications, TheThreadsUnreadCountFollowsTheReadMarker) {
    PollFixture f;
    f.community.addSupportMessages(test::supportThread(2));
    f.poll.start();
    ASSERT_TRUE(test::processUntil([&] { return f.notified().size() == 1; }));
    EXPECT_EQ(f.notified()[0], "support-s2");
    // The chat reads the thread; a later reply is notified by its own id.
    f.await(f.chat.load());
    f.community.addSupportMessages(test::supportThread(1, 3));
    f.nextPass();
    EXPECT_EQ(f.notified(), (std::vector<std::string>{"support-s2", "support-s3"}));
}

}  // namespace
}  // namespace qm
