// The support chat's view: what it shows for an empty conversation, for
// messages and for a failure, and how the main window presents it when the
// app's support navigation asks.
#include <gtest/gtest.h>

#include <QQmlContext>

#include "app/support/pim_support_chat_model.hpp"
#include "app/support/support_notifications.hpp"
#include "app/support/support_navigation.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

using test::findItem;
using test::processUntil;
using test::visibleTexts;

const QByteArray chatItem = R"(
PimSupportChat {
    width: 620
    height: 760
    app: appContext
    autoStart: false
})";

PimSupportChatModel* modelOf(QQuickItem* chat) {
    return qobject_cast<PimSupportChatModel*>(chat->property("model").value<QObject*>());
}

TEST(PimSupportChatView, ShowsTheGreetingThenMessagesAndTheErrorRow) {
    test::ViewFixture f;
    f.engine().rootContext()->setContextProperty("appContext", &f.app());
    QQuickItem* chat = f.createItem(chatItem, 620, 760);
    ASSERT_TRUE(chat);
    PimSupportChatModel* model = modelOf(chat);
    ASSERT_TRUE(model);

    QStringList texts = visibleTexts(chat);
    EXPECT_TRUE(texts.contains("Поддержка"));
    EXPECT_TRUE(texts.contains("Ответ придёт сюда и в уведомлении"));
    EXPECT_TRUE(texts.contains("Привет! Чем можем помочь?"));
    EXPECT_FALSE(texts.contains("Предыдущие сообщения"));
    EXPECT_FALSE(findItem(chat, "supportErrorRow")->isVisible());
    // Nothing to send: the button is faint and refuses the click.
    QQuickItem* send = findItem(chat, "supportSend");
    EXPECT_DOUBLE_EQ(send->opacity(), 0.4);
    EXPECT_FALSE(send->isEnabled());

    model->showPreview({{"m1", "user", "Я", "Помогите", false, "2026-05-27T10:00:00Z"},
                        {"m2", "support", "Поддержка", "Уже смотрим", false, "2026-05-27T10:05:00Z"}},
                       {}, QStringLiteral("Не удалось выполнить запрос"));
    ASSERT_TRUE(processUntil([&] { return findItem(chat, "supportMessage-m2") != nullptr; }));
    texts = visibleTexts(chat);
    EXPECT_FALSE(texts.contains("Привет! Чем можем помочь?"));
    EXPECT_TRUE(findItem(chat, "supportErrorRow")->isVisible());
    // Own messages lean right, support's left.
    QQuickItem* mine = findItem(chat, "supportMessage-m1");
    QQuickItem* theirs = findItem(chat, "supportMessage-m2");
    const auto bubbleOf = [](QQuickItem* row) { return row->childItems().last(); };
    EXPECT_GT(bubbleOf(mine)->x(), bubbleOf(theirs)->x());

    model->setText(QStringLiteral("Ещё вопрос"));
    EXPECT_DOUBLE_EQ(send->opacity(), 1.0);
    EXPECT_TRUE(send->isEnabled());
}

TEST(PimSupportChatView, TheMainWindowShowsTheChatWhenSupportIsAskedFor) {
    test::ViewFixture f;
    QQuickWindow* window = f.openMainWindow();
    ASSERT_TRUE(window);
    // The poll runs while the window's root is shown.
    ASSERT_TRUE(processUntil([&] { return f.app().supportNotifications()->property("running").toBool(); }));

    f.app().support()->setPresented(true);
    QQuickItem* presentation = findItem(window->contentItem(), "supportPresentation");
    ASSERT_TRUE(presentation);
    QQuickItem* chat = nullptr;
    ASSERT_TRUE(processUntil([&] {
        chat = qobject_cast<QQuickItem*>(presentation->property("sheetItem").value<QObject*>());
        return chat != nullptr;
    }));
    EXPECT_EQ(chat->objectName(), "supportChat");
    // Closing the chat lowers the flag.
    QQuickItem* close = findItem(chat, "supportClose");
    ASSERT_TRUE(close);
    QMetaObject::invokeMethod(close, "clicked");
    ASSERT_TRUE(processUntil([&] { return !f.app().support()->presented(); }));
}

}  // namespace
}  // namespace qm
