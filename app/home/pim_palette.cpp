/*
 * Gives each palette colour its own function-local static, built by the first call, so code that
 * runs during static initialisation can ask for a colour too. The references stay valid until the
 * program's statics are destroyed. Components are fractions of 1: 0.23 is about 59 of 255.
 */
#include "app/home/pim_palette.hpp"

namespace qm {

const QColor& PimPalette::cream() {
    static const QColor color = QColor::fromRgbF(0.97f, 0.96f, 0.92f);
    return color;
}

const QColor& PimPalette::pine() {
    static const QColor color = QColor::fromRgbF(0.09f, 0.24f, 0.20f);
    return color;
}

const QColor& PimPalette::coral() {
    static const QColor color = QColor::fromRgbF(0.94f, 0.49f, 0.42f);
    return color;
}

const QColor& PimPalette::sage() {
    static const QColor color = QColor::fromRgbF(0.86f, 0.89f, 0.82f);
    return color;
}

const QColor& PimPalette::moss() {
    static const QColor color = QColor::fromRgbF(0.39f, 0.43f, 0.38f);
    return color;
}

const QColor& PimPalette::systemRed() {
    static const QColor color = QColor::fromRgbF(1.0f, 0.23f, 0.19f);
    return color;
}

const QColor& PimPalette::systemOrange() {
    static const QColor color = QColor::fromRgbF(1.0f, 0.58f, 0.0f);
    return color;
}

}  // namespace qm
