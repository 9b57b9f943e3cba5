/*
 * Settles the zoom when a gesture or action ends, keeping the offset at zero whenever the scale
 * returns to 1.
 */
#include "app/community/views/photo_zoom.hpp"

#include <algorithm>

namespace qm {

void PhotoZoom::pinchEnded(double factor) {
    scale = clamped(scale * factor);
    // The exact comparison works because clamping returns the bound itself.
    if (scale == 1) offset = {};
}

void PhotoZoom::dragEnded(QPointF translation, QSizeF size) {
    if (scale <= 1) return;
    // At scale 2.5 a 400-wide viewer allows 300 either way.
    const double bx = (scale - 1) * size.width() * 0.5;
    const double by = (scale - 1) * size.height() * 0.5;
    offset = {std::clamp(offset.x() + translation.x(), -bx, bx), std::clamp(offset.y() + translation.y(), -by, by)};
}

void PhotoZoom::doubleClick() {
    scale = scale > 1 ? 1 : doubleClickZoom;
    offset = {};
}

void PhotoZoom::zoomIn() { scale = std::min(scale * step, maximum); }

void PhotoZoom::zoomOut() {
    scale = std::max(scale / step, minimum);
    if (scale == 1) offset = {};
}

void PhotoZoom::reset() { *this = {}; }

}  // namespace qm
