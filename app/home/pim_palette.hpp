// The app's five colours, shared by every screen, and the desktop's warning red.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace qm {

// Each colour is an sRGB colour at full opacity, made once on first use (the
// first use is thread-safe) and shared by every reader: C++ reads the static
// functions, QML reads the singleton's properties, and both get the same value.
class PimPalette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor cream READ creamColor CONSTANT)
    Q_PROPERTY(QColor pine READ pineColor CONSTANT)
    Q_PROPERTY(QColor coral READ coralColor CONSTANT)
    Q_PROPERTY(QColor sage READ sageColor CONSTANT)
    Q_PROPERTY(QColor moss READ mossColor CONSTANT)
    Q_PROPERTY(QColor systemRed READ systemRedColor CONSTANT)
    Q_PROPERTY(QColor systemOrange READ systemOrangeColor CONSTANT)

public:
    using QObject::QObject;

    static const QColor& cream();  // warm off-white
    static const QColor& pine();   // dark green
    static const QColor& coral();
    static const QColor& sage();   // pale sage
    static const QColor& moss();   // grey-green
    // Not one of the five: the desktop's warning red, for error texts and
    // destructive actions (sRGB 1.0, 0.23, 0.19).
    static const QColor& systemRed();
    // The desktop's orange, for a paw at work (sRGB 1.0, 0.58, 0.0).
    static const QColor& systemOrange();

private:
    QColor creamColor() const { return cream(); }
    QColor pineColor() const { return pine(); }
    QColor coralColor() const { return coral(); }
    QColor sageColor() const { return sage(); }
    QColor mossColor() const { return moss(); }
    QColor systemRedColor() const { return systemRed(); }
    QColor systemOrangeColor() const { return systemOrange(); }
};

}  // namespace qm
