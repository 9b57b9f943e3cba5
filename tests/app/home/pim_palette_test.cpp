/*
 * Checks that the palette's colours have their expected values and that QML sees the very same
 * ones. A small QML object collects them from the PimPalette singleton into a list, which is
 * compared by index with the C++ table, so both must keep the same order.
 */
#include "app/home/pim_palette.hpp"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include "app/shell/view_engine.hpp"

namespace qm {
namespace {

TEST(PimPalette, FiveOpaqueSrgbColoursSharedByCodeAndViews) {
    struct Case {
        const char* name;
        const QColor& color;
        double red, green, blue;
    };
    const Case cases[] = {
        {"cream", PimPalette::cream(), 0.97, 0.96, 0.92}, {"pine", PimPalette::pine(), 0.09, 0.24, 0.20},
        {"coral", PimPalette::coral(), 0.94, 0.49, 0.42}, {"sage", PimPalette::sage(), 0.86, 0.89, 0.82},
        {"moss", PimPalette::moss(), 0.39, 0.43, 0.38},
    };
    QQmlEngine engine;
    setUpViewEngine(engine);
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Quillmere\nQtObject { property var colours: "
                      "[PimPalette.cream, PimPalette.pine, PimPalette.coral, PimPalette.sage, PimPalette.moss] }",
                      QUrl());
    std::unique_ptr<QObject> fromQml(component.create());
    ASSERT_TRUE(fromQml) << component.errorString().toStdString();
    const QVariantList qmlColours = fromQml->property("colours").toList();
    // Stops the test before the loop could index past a short list.
    ASSERT_EQ(qmlColours.size(), 5);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Components are kept in 16 bits.
        EXPECT_NEAR(c.color.redF(), c.red, 1.0 / 65535);
        // Coral's green 0.49 is stored as 32112 of 65535, off by far less than one step. Rounded
        // to 8 bits it would be 125/255, about 0.4902, and fail.
        EXPECT_NEAR(c.color.greenF(), c.green, 1.0 / 65535);
        EXPECT_NEAR(c.color.blueF(), c.blue, 1.0 / 65535);
        EXPECT_EQ(c.color.alphaF(), 1.0);
        EXPECT_EQ(c.color.spec(), QColor::Rgb);
        EXPECT_EQ(qmlColours[i].value<QColor>(), c.color);
    }
}

}  // namespace
}  // namespace qm
