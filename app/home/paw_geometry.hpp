// Where the parts of the paw print go: the mark's box, its four toes and the pad's outline.
#pragma once

#include <array>

#include <QObject>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace qm {

// The paw print is drawn in a box of aspect 1.08 (width to height), fitted and
// centred in the space it is offered, never stretched. Inside the box, four
// toe ellipses and the pad are placed by fractions of the box; the print leans
// slightly right (the right toes and the pad sit right of the mirror places).
// Every function is pure: QML draws what these compute (PawMark.qml,
// PawPad.qml), and tests check the numbers without a window.
class PawGeometry : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    static constexpr double aspectRatio = 1.08;

    // One toe: its frame before rotation (in the coordinates of the offered
    // space) and its turn about the frame's centre, clockwise on screen.
    struct Toe {
        QRectF frame;
        double rotationDegrees = 0;
    };
    // One cubic curve of the pad outline.
    struct Curve {
        QPointF control1;
        QPointF control2;
        QPointF end;
    };
    // The pad outline: one closed subpath, a move and six curves.
    struct PadOutline {
        QPointF start;
        std::array<Curve, 6> curves;
    };

    // The 1.08 box fitted into `offered` and centred in it.
    static QRectF markBox(const QRectF& offered);
    // The toes in `box`, outer left to outer right.
    static std::array<Toe, 4> toes(const QRectF& box);
    // The pad's frame in `box`.
    static QRectF padFrame(const QRectF& box);
    // The pad outline for the rectangle `r`: every point is r's origin plus a
    // fraction of its size; some fractions lie outside 0..1, so the outline
    // swells slightly past `r`.
    static PadOutline padOutline(const QRectF& r);
    static QPainterPath padPath(const QRectF& r);

    // For QML: the same values as plain maps.
    Q_INVOKABLE QRectF markBoxIn(const QRectF& offered) const { return markBox(offered); }
    // A list of {x, y, width, height, rotation} maps, rotation in degrees.
    Q_INVOKABLE QVariantList toeFramesIn(const QRectF& box) const;
    Q_INVOKABLE QRectF padFrameIn(const QRectF& box) const { return padFrame(box); }
    // The outline of padOutline() as SVG path data, for a Qt Quick Shapes PathSvg.
    Q_INVOKABLE QString padSvgPath(const QRectF& r) const;
};

}  // namespace qm
