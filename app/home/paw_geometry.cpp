/*
 * Turns fixed fractions into the coordinates of the paw print. markBox() fits the box, toes() and
 * padFrame() place the parts in it, and padOutline() scales the pad's curves to a given rectangle.
 * The painter path and the SVG text are both built from that one outline, so they describe the
 * same shape. Nothing is kept between calls.
 */
#include "app/home/paw_geometry.hpp"

#include <QVariantMap>

namespace qm {
namespace {

// Height and centre are fractions of the mark's box, each along its own axis; negative degrees
// turn the toe anticlockwise on screen.
struct ToePlace {
    double heightFraction;
    double rotationDegrees;
    double centreX;
    double centreY;
};

constexpr double toeWidthFraction = 0.20;
constexpr std::array<ToePlace, 4> toePlaces{{
    {0.28, -27, 0.14, 0.36},  // outer left
    {0.29, -9, 0.38, 0.18},   // inner left
    {0.29, 9, 0.64, 0.18},    // inner right
    {0.28, 27, 0.88, 0.36},   // outer right
}};

// The pad outline in fractions of its rectangle: starting at the top centre it
// runs down the left side, along a bottom edge with two lobes and up the right
// side, mirror-symmetric about x = 0.5.
constexpr QPointF padStart{0.50, 0.04};
// Each row holds two control points and an end point, and starts where the previous row ended. The
// last one ends at padStart, so closing the path adds no visible edge. Moving a point needs the
// same move of its mirror point, x to 1 - x, in the opposite row.
constexpr std::array<std::array<QPointF, 3>, 6> padCurves{{
    {{{0.30, -0.05}, {0.25, 0.24}, {0.14, 0.40}}},
    {{{-0.03, 0.60}, {-0.01, 0.79}, {0.07, 0.86}}},
    {{{0.20, 1.04}, {0.35, 0.86}, {0.50, 0.89}}},
    {{{0.65, 0.86}, {0.80, 1.04}, {0.93, 0.86}}},
    {{{1.01, 0.79}, {1.03, 0.60}, {0.86, 0.40}}},
    {{{0.75, 0.24}, {0.70, -0.05}, {0.50, 0.04}}},
}};

// Fractions are not clamped: -0.05 lands above the rectangle, which the outline relies on.
QPointF at(const QRectF& r, QPointF fraction) {
    return {r.x() + fraction.x() * r.width(), r.y() + fraction.y() * r.height()};
}

// 17 significant digits are enough to give back the same double, and QString::number() writes a
// decimal point whatever the locale, as SVG path data needs.
QString number(double value) { return QString::number(value, 'g', 17); }

}  // namespace

QRectF PawGeometry::markBox(const QRectF& offered) {
    double width = offered.width();
    double height = offered.height();
    // The side with room to spare is cut down. An offer of 216 by 100 becomes 108 by 100, moved 54
    // to the right; 54 by 100 becomes 54 by 50, moved 25 down.
    if (width > height * aspectRatio) {
        width = height * aspectRatio;
    } else {
        height = width / aspectRatio;
    }
    const QPointF centre = offered.center();
    return {centre.x() - width / 2, centre.y() - height / 2, width, height};
}

std::array<PawGeometry::Toe, 4> PawGeometry::toes(const QRectF& box) {
    std::array<Toe, 4> result;
    for (std::size_t i = 0; i < toePlaces.size(); ++i) {
        const ToePlace& place = toePlaces[i];
        const double width = toeWidthFraction * box.width();
        const double height = place.heightFraction * box.height();
        const QPointF centre = at(box, {place.centreX, place.centreY});
        // The frame is upright and the turn is handed over separately. In a 108 by 100 box at the
        // origin, the outer left toe is 21.6 by 28 with its corner at (4.32, 22).
        result[i] = {QRectF(centre.x() - width / 2, centre.y() - height / 2, width, height), place.rotationDegrees};
    }
    return result;
}

QRectF PawGeometry::padFrame(const QRectF& box) {
    const double width = 0.67 * box.width();
    const double height = 0.53 * box.height();
    const QPointF centre = at(box, {0.51, 0.70});
    return {centre.x() - width / 2, centre.y() - height / 2, width, height};
}

PawGeometry::PadOutline PawGeometry::padOutline(const QRectF& r) {
    PadOutline outline;
    outline.start = at(r, padStart);
    for (std::size_t i = 0; i < padCurves.size(); ++i) {
        outline.curves[i] = {at(r, padCurves[i][0]), at(r, padCurves[i][1]), at(r, padCurves[i][2])};
    }
    return outline;
}

QPainterPath PawGeometry::padPath(const QRectF& r) {
    const PadOutline outline = padOutline(r);
    QPainterPath path(outline.start);
    for (const Curve& curve : outline.curves) path.cubicTo(curve.control1, curve.control2, curve.end);
    path.closeSubpath();
    return path;
}

QVariantList PawGeometry::toeFramesIn(const QRectF& box) const {
    QVariantList list;
    for (const Toe& toe : toes(box)) {
        // The keys are what QML reads by name, so renaming one here breaks the lookup there.
        list.append(QVariantMap{{"x", toe.frame.x()},
                                {"y", toe.frame.y()},
                                {"width", toe.frame.width()},
                                {"height", toe.frame.height()},
                                {"rotation", toe.rotationDegrees}});
    }
    return list;
}

QString PawGeometry::padSvgPath(const QRectF& r) const {
    const PadOutline outline = padOutline(r);
    QString data = QStringLiteral("M %1 %2").arg(number(outline.start.x()), number(outline.start.y()));
    for (const Curve& curve : outline.curves) {
        // One arg() call fills all six places in a single pass, in the order SVG's absolute C
        // command expects: both control points, then the end.
        data += QStringLiteral(" C %1 %2 %3 %4 %5 %6")
                    .arg(number(curve.control1.x()), number(curve.control1.y()), number(curve.control2.x()),
                         number(curve.control2.y()), number(curve.end.x()), number(curve.end.y()));
    }
    return data + QStringLiteral(" Z");
}

}  // namespace qm
