/*
 * Checks the frame, scrolling, colour, title and closing of sheets in a real QML window of 480 by
 * 780 points. Raising a flag on the window presents a sheet; closing it by button or Escape runs
 * the dismissal handler, which lowers the flag again. The second presentation is declared inside
 * the first sheet's content, so the first sheet has to be open before the second can be shown.
 * Parts of a sheet are then looked up by object name and measured in window coordinates.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "app/home/pim_palette.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

// Sheet A with `rows` rows of 100 points, refusing Escape while `busy`; sheet
// B presented from inside A.
const QByteArray sheetWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property bool showA: false
    property bool showB: false
    property string titleA: "Что случилось?"
    property int rows: 3
    property bool busy: false
    property int dismissalsA: 0
    width: 480; height: 780
    color: "white"
    PimSheetPresentation {
        objectName: "presentationA"
        presented: root.showA
        onDismissed: { root.showA = false; root.dismissalsA += 1 }
        sheet: Component {
            PimSheet {
                title: root.titleA
                PimSheetEnvironment.interactiveDismissDisabled: root.busy
                Repeater {
                    model: root.rows
                    Rectangle {
                        objectName: "row" + index
                        width: parent.width; height: 100
                        color: index % 2 ? "#e0e0e0" : "#c0c0c0"
                    }
                }
                PimSheetPresentation {
                    objectName: "presentationB"
                    presented: root.showB
                    onDismissed: root.showB = false
                    sheet: Component { PimSheet { title: "Вложенный" } }
                }
            }
        }
    }
}
)";

struct Sheets : ::testing::Test {
    Sheets() { window = view.createWindow(sheetWindow); }

    QQuickItem* item(const QString& name) { return test::findItem(window->contentItem(), name); }
    // Gives null both when the presentation is not found and when it holds no sheet, so it also
    // serves to check that a closed sheet is gone.
    QQuickItem* sheetOf(const char* presentation) {
        QQuickItem* p = item(QString::fromLatin1(presentation));
        return p ? qobject_cast<QQuickItem*>(p->property("sheetItem").value<QObject*>()) : nullptr;
    }
    // A presentation that cannot be found counts as not shown.
    bool shown(const char* presentation) {
        QQuickItem* p = item(QString::fromLatin1(presentation));
        return p && p->property("shown").toBool();
    }
    void open(const char* flag, const char* presentation) {
        window->setProperty(flag, true);
        // Waiting for the item as well as the state lets callers use the sheet straight away.
        ASSERT_TRUE(test::processUntil([&] { return shown(presentation) && sheetOf(presentation); }));
    }
    void key(Qt::Key k) {
        QTest::keyClick(window, k);
        QCoreApplication::processEvents();
    }
    void clickClose(QQuickItem* sheet) {
        QQuickItem* close = test::findItem(sheet, "sheetClose");
        ASSERT_TRUE(close);
        // The point (17, 17) is in the button's own coordinates, but the click goes to a window
        // position: with stacked sheets, the topmost one there receives it.
        QTest::mouseClick(window, Qt::LeftButton, {}, close->mapToScene({17, 17}).toPoint());
        QCoreApplication::processEvents();
    }

    test::ViewFixture view;
    QQuickWindow* window = nullptr;
};

TEST_F(Sheets, ASheetIs480By700CentredAndTallContentScrollsUnderAFixedTitleRow) {
    ASSERT_TRUE(window);
    // 20 rows of 100 points make 2000, more than the 700-point frame, so the body has to scroll.
    window->setProperty("rows", 20);
    open("showA", "presentationA");
    QQuickItem* sheet = sheetOf("presentationA");
    EXPECT_EQ(QSizeF(sheet->width(), sheet->height()), QSizeF(480, 700));
    // Centred: (480 - 480) / 2 = 0 across and (780 - 700) / 2 = 40 down, which puts the bottom
    // edge at 740.
    EXPECT_EQ(sheet->mapToScene({0, 0}), QPointF(0, 40));

    QQuickItem* titleRow = test::findItem(sheet, "sheetTitleRow");
    auto* flickable = qobject_cast<QQuickItem*>(sheet->property("flickable").value<QObject*>());
    ASSERT_TRUE(titleRow && flickable);
    // The body's column has its height once the window has polished it.
    ASSERT_TRUE(test::processUntil([&] { return flickable->property("contentHeight").toReal() > flickable->height(); }));
    // Kept from before the scroll, to show below that the title row stays where it is.
    const QPointF titleAt = titleRow->mapToScene({0, 0});
    // The body fills the frame below the title row.
    EXPECT_DOUBLE_EQ(flickable->mapToScene({0, 0}).y(), titleAt.y() + titleRow->height());
    EXPECT_DOUBLE_EQ(flickable->mapToScene({0, flickable->height()}).y(), 740);

    // The largest scroll offset is the content height less the visible height. There the last row,
    // row19 counting from 0, should end at the frame's bottom edge, 740.
    flickable->setProperty("contentY", flickable->property("contentHeight").toReal() - flickable->height());
    QCoreApplication::processEvents();
    QQuickItem* last = test::findItem(sheet, "row19");
    EXPECT_NEAR(last->mapToScene({0, last->height()}).y(), 740, 0.5);
    EXPECT_EQ(titleRow->mapToScene({0, 0}), titleAt);
    EXPECT_EQ(sheet->height(), 700);
}

TEST_F(Sheets, ShortContentLeavesTheRestOfTheFrameCream) {
    ASSERT_TRUE(window);
    window->setProperty("rows", 1);
    open("showA", "presentationA");
    // Window points are used as pixel positions in the picture, which holds at a scale of 1.
    const QImage picture = view.grab();
    // Just below the one row, and at the sheet's bottom edge: cream, not the dimmed window.
    const QQuickItem* row = test::findItem(sheetOf("presentationA"), "row0");
    const int below = static_cast<int>(row->mapToScene({0, row->height()}).y()) + 20;
    EXPECT_EQ(picture.pixelColor(240, below).rgb(), PimPalette::cream().rgb());
    // The sheet spans 40 to 740 down the window, so 735 is just inside it, and 770 lies in the
    // dimmed strip beneath.
    EXPECT_EQ(picture.pixelColor(240, 735).rgb(), PimPalette::cream().rgb());
    EXPECT_NE(picture.pixelColor(240, 770).rgb(), PimPalette::cream().rgb());
}

TEST_F(Sheets, TheTitleFollowsItsData) {
    ASSERT_TRUE(window);
    open("showA", "presentationA");
    QQuickItem* title = test::findItem(sheetOf("presentationA"), "sheetTitle");
    EXPECT_EQ(title->property("text").toString(), "Что случилось?");
    // The binding updates the text of the same title item at once, so no events need processing
    // and the pointer stays good for the next check.
    window->setProperty("titleA", "Жалоба отправлена");
    EXPECT_EQ(title->property("text").toString(), "Жалоба отправлена");
}

TEST_F(Sheets, TheCloseButtonClosesEvenABusySheetAndLowersThePresentersFlag) {
    ASSERT_TRUE(window);
    // Set before opening, so that the sheet refuses Escape from the start.
    window->setProperty("busy", true);
    open("showA", "presentationA");
    key(Qt::Key_Escape);
    EXPECT_TRUE(shown("presentationA"));
    EXPECT_EQ(window->property("dismissalsA").toInt(), 0);

    clickClose(sheetOf("presentationA"));
    ASSERT_TRUE(test::processUntil([&] { return !shown("presentationA"); }));
    EXPECT_FALSE(window->property("showA").toBool());
    // The refused Escape was not counted, so the close button makes this the first dismissal.
    EXPECT_EQ(window->property("dismissalsA").toInt(), 1);
    EXPECT_EQ(sheetOf("presentationA"), nullptr);

    // A new opening is a new sheet, and Escape works once it is not busy.
    window->setProperty("busy", false);
    open("showA", "presentationA");
    key(Qt::Key_Escape);
    EXPECT_FALSE(shown("presentationA"));
    EXPECT_EQ(window->property("dismissalsA").toInt(), 2);
}

TEST_F(Sheets, ASheetFromASheetStacksOnTopAndEscapeClosesOnlyTheTop) {
    ASSERT_TRUE(window);
    open("showA", "presentationA");
    open("showB", "presentationB");
    // Both close buttons lie at one place: the click reaches the top sheet's.
    clickClose(sheetOf("presentationB"));
    EXPECT_FALSE(shown("presentationB"));
    EXPECT_FALSE(window->property("showB").toBool());
    EXPECT_TRUE(shown("presentationA"));

    open("showB", "presentationB");
    // The first Escape takes the nested sheet and leaves the one under it, which the second Escape
    // then reaches.
    key(Qt::Key_Escape);
    EXPECT_FALSE(shown("presentationB"));
    EXPECT_TRUE(shown("presentationA"));
    key(Qt::Key_Escape);
    EXPECT_FALSE(shown("presentationA"));
}

}  // namespace
}  // namespace qm
