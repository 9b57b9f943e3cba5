/*
 * Checks the primary button as a user meets it: its painted colours, its dimming under a press,
 * its size and the area that reacts. Each button is built from QML text in a view of its own. The
 * tests read its label through the contentItem property, and turn points of the button into window
 * points before they sample a pixel or send a mouse event.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "app/home/pim_palette.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

// A primary button in a 300 x 200 window, at (10, 10).
QQuickItem* makeButton(test::ViewFixture& view, const QByteArray& properties) {
    return view.createItem("PimPrimaryButtonStyle { x: 10; y: 10; " + properties + " }", 300, 200);
}

QPoint inWindow(QQuickItem* item, QPointF local) { return item->mapToScene(local).toPoint(); }

TEST(PimPrimaryButtonStyle, ColoursFollowTheEnabledState) {
    struct Case {
        bool enabled;
        QColor text;
        QColor capsule;
    };
    for (const Case& c : {Case{true, Qt::white, PimPalette::pine()}, Case{false, PimPalette::pine(), PimPalette::sage()}}) {
        SCOPED_TRACE(c.enabled ? "enabled" : "disabled");
        test::ViewFixture view;
        QQuickItem* button = makeButton(view, QByteArray("text: \"Да\"; enabled: ") + (c.enabled ? "true" : "false"));
        ASSERT_TRUE(button);
        auto* label = button->property("contentItem").value<QQuickItem*>();
        EXPECT_EQ(label->property("color").value<QColor>().rgb(), c.text.rgb());
        // Inside the capsule, left of the label (the padding is 20).
        const QImage picture = view.grab();
        // At half height the rounded end reaches furthest left, so x = 12 is on the capsule and
        // still 8 short of the label. With the button at x = 10 that is window column 22.
        const QPoint sample = inWindow(button, {12, button->height() / 2});
        EXPECT_EQ(QColor(picture.pixel(sample)).rgb(), c.capsule.rgb());
    }
}

TEST(PimPrimaryButtonStyle, PressDimsOnlyAnEnabledButtonAtOnce) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        test::ViewFixture view;
        QQuickItem* button = makeButton(view, QByteArray("text: \"Да\"; enabled: ") + (enabled ? "true" : "false"));
        ASSERT_TRUE(button);
        const QPoint centre = inWindow(button, {button->width() / 2, button->height() / 2});
        QTest::mousePress(view.window(), Qt::LeftButton, {}, centre);
        // Read straight after the press with no wait, so a gradual fade would fail here.
        EXPECT_DOUBLE_EQ(button->opacity(), enabled ? 0.82 : 1.0);
        QTest::mouseRelease(view.window(), Qt::LeftButton, {}, centre);
        EXPECT_DOUBLE_EQ(button->opacity(), 1.0);
    }
}

TEST(PimPrimaryButtonStyle, ShortLabelIsNeverLowerThan44AndLongLabelWraps) {
    test::ViewFixture view;
    QQuickItem* shortButton = makeButton(view, "text: \"Да\"");
    ASSERT_TRUE(shortButton);
    EXPECT_DOUBLE_EQ(shortButton->height(), 44);
    // As wide as its padded label.
    auto* shortLabel = shortButton->property("contentItem").value<QQuickItem*>();
    EXPECT_DOUBLE_EQ(shortButton->width(), shortLabel->implicitWidth() + 40);

    test::ViewFixture wide;
    QQuickItem* longButton =
        makeButton(wide, "width: 200; text: \"Очень длинная подпись кнопки, которая переносится на несколько строк\"");
    ASSERT_TRUE(longButton);
    auto* label = longButton->property("contentItem").value<QQuickItem*>();
    // A button 200 wide leaves its label 160 after the padding, which forces the wrap. The height
    // then has to grow with the lines instead of cutting the text.
    EXPECT_GT(label->property("lineCount").toInt(), 2);
    EXPECT_FALSE(label->property("truncated").toBool());
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), int(Qt::AlignHCenter));
    EXPECT_DOUBLE_EQ(longButton->height(), label->implicitHeight() + 24);
}

TEST(PimPrimaryButtonStyle, OnlyTheCapsuleTakesPresses) {
    test::ViewFixture view;
    QQuickItem* button = makeButton(view, "text: \"Подключить\"");
    ASSERT_TRUE(button);
    // The string form of the signal is needed because the button is held as a plain QQuickItem,
    // which declares no clicked().
    QSignalSpy clicked(button, SIGNAL(clicked()));
    // The top-left corner is inside the button's rectangle but outside its capsule.
    QTest::mouseClick(view.window(), Qt::LeftButton, {}, inWindow(button, {2, 2}));
    EXPECT_EQ(clicked.count(), 0);
    // At height 44 the ends have radius 22: (2, 2) is about 28 from the end's centre at (22, 22),
    // so outside, while x = 4 at half height is 18 from it, so inside.
    QTest::mouseClick(view.window(), Qt::LeftButton, {}, inWindow(button, {4, button->height() / 2}));
    EXPECT_EQ(clicked.count(), 1);
}

}  // namespace
}  // namespace qm
