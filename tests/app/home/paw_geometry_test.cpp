/*
 * Checks the paw mark's geometry against numbers worked out here from fractions, without drawing
 * anything. The tests follow the way a mark is built: a box is fitted into the space offered, toes
 * and pad are placed inside the box, and the pad's rectangle yields an outline that becomes a
 * painter path. Each test supplies its own rectangle instead of the previous step's result, so a
 * failure points at one step.
 */
#include "app/home/paw_geometry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// The tolerance is absolute because the expected values are floating-point products too and may
// differ in the last bits. `what` tells apart the points compared in one loop pass.
void expectNear(QPointF actual, QPointF expected, const char* what) {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-9) << what;
    EXPECT_NEAR(actual.y(), expected.y(), 1e-9) << what;
}

void expectNear(const QRectF& actual, const QRectF& expected) {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-9);
    EXPECT_NEAR(actual.y(), expected.y(), 1e-9);
    EXPECT_NEAR(actual.width(), expected.width(), 1e-9);
    EXPECT_NEAR(actual.height(), expected.height(), 1e-9);
}

TEST(PawGeometry, MarkIsFittedAtAspect108AndCentredInTheSpaceOffered) {
    struct Case {
        const char* name;
        QRectF offered;
        QRectF box;
    };
    // The box is 1.08 times as wide as it is high. The square is limited by its width: height 100
    // / 1.08, about 92.59, which leaves bands of about 3.70. The wide space is limited by its
    // height: width 108, left edge -5 + 96 = 91.
    const double squareHeight = 100 / 1.08;
    const std::vector<Case> cases{
        // Equal empty bands above and below.
        {"square at an origin", {10, 20, 100, 100}, {10, 20 + (100 - squareHeight) / 2, 100, squareHeight}},
        // Letter-boxed left and right.
        {"wide", {-5, 7, 300, 100}, {-5 + (300 - 108) / 2.0, 7, 108, 100}},
        {"exact", {3, 4, 54, 50}, {3, 4, 54, 50}},
        {"tall", {0, 0, 54, 500}, {0, 225, 54, 50}},
        {"empty", {7, 9, 0, 0}, {7, 9, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectNear(PawGeometry::markBox(c.offered), c.box);
    }
}

TEST(PawGeometry, ToesAndPadArePlacedByFractionsOfTheBox) {
    // Width and height differ and the origin is not zero, so a swapped axis or a lost offset
    // shows. The inner left toe's centre is x = 10 + 0.38 * 216 = 92.08, y = 20 + 0.18 * 200 = 56.
    const QRectF box(10, 20, 216, 200);
    struct Expected {
        double height, rotation, centreX, centreY;
    };
    // Outer left, inner left, inner right, outer right: the right toes and the
    // pad sit right of the mirror places.
    const Expected expected[] = {{0.28, -27, 0.14, 0.36}, {0.29, -9, 0.38, 0.18}, {0.29, 9, 0.64, 0.18},
                                 {0.28, 27, 0.88, 0.36}};
    const auto toes = PawGeometry::toes(box);
    for (std::size_t i = 0; i < toes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(toes[i].frame.width(), 0.20 * 216, 1e-9);
        EXPECT_NEAR(toes[i].frame.height(), expected[i].height * 200, 1e-9);
        expectNear(toes[i].frame.center(), {10 + expected[i].centreX * 216, 20 + expected[i].centreY * 200}, "centre");
        EXPECT_DOUBLE_EQ(toes[i].rotationDegrees, expected[i].rotation);
    }
    const QRectF pad = PawGeometry::padFrame(box);
    EXPECT_NEAR(pad.width(), 0.67 * 216, 1e-9);
    EXPECT_NEAR(pad.height(), 0.53 * 200, 1e-9);
    expectNear(pad.center(), {10 + 0.51 * 216, 20 + 0.70 * 200}, "pad centre");
}

TEST(PawGeometry, PadOutlineIsOffsetByTheRectanglesOrigin) {
    const QRectF r(10, 20, 200, 100);
    // Fractions may leave the range 0 to 1, since some control points lie outside the rectangle:
    // at(0.30, -0.05) is (70, 15), above the top edge at 20.
    auto at = [&](double fx, double fy) { return QPointF(10 + fx * 200, 20 + fy * 100); };
    // Control 1, control 2, end of each curve, as fractions of the rectangle.
    const double curves[6][6] = {
        {0.30, -0.05, 0.25, 0.24, 0.14, 0.40}, {-0.03, 0.60, -0.01, 0.79, 0.07, 0.86},
        {0.20, 1.04, 0.35, 0.86, 0.50, 0.89},  {0.65, 0.86, 0.80, 1.04, 0.93, 0.86},
        {1.01, 0.79, 1.03, 0.60, 0.86, 0.40},  {0.75, 0.24, 0.70, -0.05, 0.50, 0.04},
    };
    const auto outline = PawGeometry::padOutline(r);
    expectNear(outline.start, at(0.50, 0.04), "start");
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        expectNear(outline.curves[i].control1, at(curves[i][0], curves[i][1]), "control 1");
        expectNear(outline.curves[i].control2, at(curves[i][2], curves[i][3]), "control 2");
        expectNear(outline.curves[i].end, at(curves[i][4], curves[i][5]), "end");
    }

    // One closed subpath: a move, six curves (three elements each), ending at the start.
    const QPainterPath path = PawGeometry::padPath(r);
    // QPainterPath keeps a cubic as its two controls and its end, so there are 19 elements and
    // element 18 is the last curve's end.
    ASSERT_EQ(path.elementCount(), 1 + 6 * 3);
    EXPECT_TRUE(path.elementAt(0).isMoveTo());
    expectNear(path.elementAt(18), outline.start, "closed");
    EXPECT_TRUE(path.contains(at(0.5, 0.5)));
    EXPECT_FALSE(path.contains(at(0.5, 0.95)));  // between the two bottom lobes
}

TEST(PawGeometry, EmptyRectangleCollapsesThePadToItsOrigin) {
    // With no width or height each fraction's product is zero and the origin remains.
    const auto outline = PawGeometry::padOutline(QRectF(4, 5, 0, 0));
    expectNear(outline.start, {4, 5}, "start");
    for (const auto& curve : outline.curves) {
        expectNear(curve.control1, {4, 5}, "control 1");
        expectNear(curve.control2, {4, 5}, "control 2");
        expectNear(curve.end, {4, 5}, "end");
    }
}

}  // namespace
}  // namespace qm
