// The community fixture's Asio headers come before Qt's "emit" macro.
#include <gtest/gtest.h>

#include "tests/app/community/community_fixture.hpp"
#include "devservice/peers/fake_community.hpp"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>

#include "app/community/views/pim_report_sheet_model.hpp"
#include "app/home/pim_palette.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

// The reporting property opens the sheet, and a dismissal sets it back to false, so tests read it
// to learn that the sheet has closed. The app is null here, which is why open() hands the model
// its service itself.
const QByteArray reportWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property bool reporting: false
    property string postID: "post/1"
    property string commentID: ""
    width: 480; height: 780
    PimSheetPresentation {
        objectName: "reportPresentation"
        presented: root.reporting
        onDismissed: root.reporting = false
        sheet: Component { PimReportSheet { app: null; postID: root.postID; commentID: root.commentID } }
    }
}
)";

// The report sheet in a window, sending through the community routine to the
// fake community service.
struct ReportSheet : ::testing::Test {
    // The window is made in the body, once the view exists. A failed load leaves it null, so each
    // test checks it first.
    ReportSheet() : community(service.plane) { window = view.createWindow(reportWindow); }

    QQuickItem* presentation() { return test::findItem(window->contentItem(), "reportPresentation"); }
    // Null while no sheet is presented; item() and model() go through it, so they need an open
    // sheet.
    QQuickItem* sheet() { return qobject_cast<QQuickItem*>(presentation()->property("sheetItem").value<QObject*>()); }
    QQuickItem* item(const char* name) { return test::findItem(sheet(), QString::fromLatin1(name)); }
    PimReportSheetModel* model() {
        return qobject_cast<PimReportSheetModel*>(sheet()->property("model").value<QObject*>());
    }

    // The ids are set before the sheet is presented, so it is created with them. The model belongs
    // to the sheet and can be given its service only after the sheet has appeared. A failed ASSERT
    // leaves only this helper, not the calling test.
    void open(const QString& postID, const QString& commentID) {
        window->setProperty("postID", postID);
        window->setProperty("commentID", commentID);
        window->setProperty("reporting", true);
        ASSERT_TRUE(test::processUntil([&] { return sheet() != nullptr; }));
        model()->use(service.api(), view.mainActor().get_executor());
    }
    void type(const QString& text) {
        QQuickItem* field = item("reportReason");
        ASSERT_TRUE(field);
        // Key events sent to the window go to the item with active focus, so the field must hold
        // it before the first character.
        field->forceActiveFocus();
        // One key event per character, as a keyboard layout delivers Cyrillic.
        for (const QChar character : text) {
            // The character travels in the event's text; only a line break needs a real key code.
            // The loop walks UTF-16 units, so a character outside the basic plane would arrive as
            // two events.
            const int key = character == QLatin1Char('\n') ? Qt::Key_Return : Qt::Key_unknown;
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(character));
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(character));
            QCoreApplication::sendEvent(window, &press);
            QCoreApplication::sendEvent(window, &release);
        }
        QCoreApplication::processEvents();
    }
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_TRUE(target && target->isVisible()) << name;
        // Mouse positions are in window coordinates, so the item's centre is mapped to the scene
        // first.
        QTest::mouseClick(window, Qt::LeftButton, {}, target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
        QCoreApplication::processEvents();
    }
    bool buttonEnabled() { return item("reportSubmit")->isEnabled(); }
    QString title() { return item("sheetTitle")->property("text").toString(); }
    // Text left in a hidden error item does not count: hidden gives an empty string.
    QString shownError() {
        QQuickItem* error = item("reportError");
        return error->isVisible() ? error->property("text").toString() : QString();
    }
    // Returns at once if nothing is being sent, so it relies on the click having set busy before
    // it returns, as the retry below checks.
    bool waitIdle() { return test::processUntil([&] { return !model()->busy(); }, 20000); }

    test::CommunityFixture service;
    test::FakeCommunity community;
    // After the runtime, so it goes first: the sheet's model holds the
    // runtime's executors through its routine.
    test::ViewFixture view;
    QQuickWindow* window = nullptr;
};

TEST_F(ReportSheet, SendsTheFormExactlyAsTypedForAPostAndForAComment) {
    ASSERT_TRUE(window);
    struct Case {
        const char* name;
        QString postID, commentID, typed;
    };
    const Case cases[] = {
        {"a post: the comment id is sent empty", "post/1", "", "  Это не кот  "},
        {"a comment of a post", "p2", "c7", "Грубость\nв комментарии"},
    };
    // The fake keeps the reports of earlier cases, so the expected total grows from 1 to 2 and the
    // newest is the last.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.postID, c.commentID);
        EXPECT_EQ(title(), "Что случилось?");
        type(c.typed);
        click("reportSubmit");
        ASSERT_TRUE(waitIdle());
        const auto reports = community.reports();
        ASSERT_EQ(reports.size(), ++sent);
        // Both sides are parsed, so spacing between tokens is ignored while the reason must match
        // to the character, outer spaces included. dump() escapes the line break in the second
        // case; the ids are pasted in raw and must hold no quotes.
        EXPECT_EQ(json::parse(reports.back()),
                  json::parse(R"({"postID":")" + c.postID.toStdString() + R"(","commentID":")" +
                              c.commentID.toStdString() + R"(","reason":)" +
                              json::Json(c.typed.toStdString()).dump() + "}"));
        // The complaint went to one entry point only.
        EXPECT_EQ(service.arrivals(service.b), 0u);

        EXPECT_EQ(title(), "Жалоба отправлена");
        // The full list of visible texts, so anything left over from the form would fail it.
        EXPECT_EQ(test::visibleTexts(sheet()),
                  (QStringList{"Жалоба отправлена", "Мы проверим публикацию. Спасибо, что помогаешь заботиться о ленте.",
                               "Готово"}));
        click("reportDone");
        // The property must be false before the next case sets it; setting true over true would
        // present no new sheet.
        ASSERT_TRUE(test::processUntil([&] { return !window->property("reporting").toBool(); }));
    }
}

TEST_F(ReportSheet, TheButtonStaysOffForAReasonOfOnlyWhiteSpace) {
    ASSERT_TRUE(window);
    open("post/1", "");
    EXPECT_FALSE(buttonEnabled());
    for (const QString& blank : {QString("   "), QString("\n\t  \n")}) {
        model()->setReason(blank);
        QCoreApplication::processEvents();
        EXPECT_FALSE(buttonEnabled()) << blank.toStdString();
    }
    // One letter among white space is enough to enable the button.
    model()->setReason(" \nх ");
    QCoreApplication::processEvents();
    EXPECT_TRUE(buttonEnabled());
    EXPECT_EQ(item("reportSubmit")->property("text").toString(), "Отправить жалобу");
    // Drawn enabled too: pine, not the sage it was made with.
    QQuickItem* button = item("reportSubmit");
    // Near the left edge rather than the centre, so that the pixel shows the button's fill and not
    // its label.
    const QPoint inside = button->mapToScene({12, button->height() / 2}).toPoint();
    EXPECT_EQ(view.grab().pixelColor(inside).rgb(), PimPalette::pine().rgb());
}

TEST_F(ReportSheet, AFailureKeepsTheReasonAndItsTextStaysUntilTheNextOutcome) {
    ASSERT_TRUE(window);
    auto gate = std::make_shared<test::Gate>();
    // The replies are used in order: the first submission gets the 429 with the service's own
    // text, the second a closed connection held back until the gate opens. The third finds none
    // queued and succeeds.
    community.failNextReports({test::FakeReply::json(R"({"error":"Слишком много жалоб"})", 429),
                               test::FakeReply::closeWithoutAnswer().after(gate)});
    open("post/1", "");
    type("Спам");

    click("reportSubmit");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(shownError(), "Слишком много жалоб");
    EXPECT_EQ(model()->reason(), "Спам");
    EXPECT_EQ(item("reportReason")->property("text").toString(), "Спам");
    EXPECT_TRUE(buttonEnabled());
    EXPECT_EQ(title(), "Что случилось?");

    // The retry: sending, with the old failure still in view.
    click("reportSubmit");
    // The gate holds the reply, so the sending state can be inspected without a race.
    EXPECT_TRUE(model()->busy());
    EXPECT_FALSE(buttonEnabled());
    EXPECT_EQ(item("reportSubmit")->property("text").toString(), "Отправляем…");
    EXPECT_EQ(shownError(), "Слишком много жалоб");
    gate->open();
    ASSERT_TRUE(waitIdle());
    // A closed connection brings no text from the service, so the app's own sentence replaces the
    // old one.
    EXPECT_EQ(shownError(), "Не удалось отправить запрос. Проверьте связь и повторите");
    EXPECT_TRUE(community.reports().empty());

    // Success replaces the whole form, and it does not come back.
    click("reportSubmit");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(community.reports().size(), 1u);
    EXPECT_EQ(title(), "Жалоба отправлена");
    EXPECT_FALSE(item("reportError")->isVisible());
    EXPECT_FALSE(item("reportReason")->isVisible());
    EXPECT_FALSE(item("reportSubmit")->isVisible());
}

TEST_F(ReportSheet, EveryOpeningStartsWithAnEmptyForm) {
    ASSERT_TRUE(window);
    // A refusal leaves both a typed reason and an error behind, so the second opening has
    // something it could wrongly carry over.
    community.failNextReports({test::FakeReply::json(R"({"error":"Нет"})", 400)});
    open("post/1", "");
    type("Спам");
    click("reportSubmit");
    ASSERT_TRUE(waitIdle());
    click("sheetClose");
    ASSERT_TRUE(test::processUntil([&] { return !window->property("reporting").toBool(); }));

    // The same post again, so a changed id cannot be what empties the form.
    open("post/1", "");
    EXPECT_EQ(model()->reason(), "");
    EXPECT_EQ(shownError(), "");
    EXPECT_FALSE(buttonEnabled());
}

}  // namespace
}  // namespace qm
