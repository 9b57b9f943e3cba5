#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/home/paw_geometry.hpp"
#include "app/home/pim_palette.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

// Whether `p` lies in the toe ellipse, grown or shrunk by `scale`: the
// ellipse of `toe.frame`, turned clockwise on screen by its rotation about
// its centre. Written from the geometry, independently of the views.
bool inToe(const PawGeometry::Toe& toe, QPointF p, double scale) {
    const QPointF d = p - toe.frame.center();
    const double angle = -toe.rotationDegrees * std::numbers::pi / 180;  // undo the turn
    const double x = d.x() * std::cos(angle) - d.y() * std::sin(angle);
    const double y = d.x() * std::sin(angle) + d.y() * std::cos(angle);
    const double a = scale * toe.frame.width() / 2;
    const double b = scale * toe.frame.height() / 2;
    return (x * x) / (a * a) + (y * y) / (b * b) <= 1;
}

TEST(PawMark, ColouredPixelsSitWhereTheGeometrySays) {
    // A wide space at a non-zero origin: the mark is letter-boxed left and right.
    test::ViewFixture view;
    QQuickItem* mark = view.createItem("PawMark { x: 20; y: 30; width: 300; height: 200; color: PimPalette.pine }", 340, 260);
    ASSERT_TRUE(mark);
    const QImage picture = view.grab();

    const QRectF box = PawGeometry::markBox(QRectF(20, 30, 300, 200));
    ASSERT_NEAR(box.width(), 216, 1e-9);
    const auto toes = PawGeometry::toes(box);
    const QPainterPath pad = PawGeometry::padPath(PawGeometry::padFrame(box));

    // Clear of the edges (antialiasing): inside by a margin is coloured, outside by a margin is not.
    auto padInside = [&](QPointF p) {
        for (QPointF d : {QPointF(0, 0), QPointF(2, 0), QPointF(-2, 0), QPointF(0, 2), QPointF(0, -2)}) {
            if (!pad.contains(p + d)) return false;
        }
        return true;
    };
    auto padOutside = [&](QPointF p) {
        for (QPointF d : {QPointF(0, 0), QPointF(2, 0), QPointF(-2, 0), QPointF(0, 2), QPointF(0, -2)}) {
            if (pad.contains(p + d)) return false;
        }
        return true;
    };
    int coloured = 0, blank = 0, mismatches = 0;
    for (int y = 0; y < picture.height(); y += 3) {
        for (int x = 0; x < picture.width(); x += 3) {
            const QPointF p(x + 0.5, y + 0.5);
            bool inside = padInside(p);
            bool outside = padOutside(p);
            for (const auto& toe : toes) {
                inside = inside || inToe(toe, p, 0.85);
                outside = outside && !inToe(toe, p, 1.15);
            }
            if (inside == outside) continue;  // on an edge
            const bool isColoured = QColor(picture.pixel(x, y)).rgb() == PimPalette::pine().rgb();
            const bool isBlank = QColor(picture.pixel(x, y)).rgb() == QColor(Qt::white).rgb();
            if (inside ? !isColoured : !isBlank) {
                if (++mismatches <= 5) ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " not coloured" : " coloured");
            }
            (inside ? coloured : blank) += 1;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(coloured, 500);
    // Nothing is drawn in the bands beside the box.
    for (int y = 30; y < 230; ++y) {
        EXPECT_EQ(QColor(picture.pixel(int(box.left()) - 3, y)).rgb(), QColor(Qt::white).rgb());
        EXPECT_EQ(QColor(picture.pixel(int(box.right()) + 3, y)).rgb(), QColor(Qt::white).rgb());
    }
}

}  // namespace
}  // namespace qm
