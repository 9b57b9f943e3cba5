// The photo viewer's zoom and displacement: the settled zoom factor (1 to 6)
// and offset, the shown zoom and offset while a pinch or drag runs, and how
// each gesture and action changes them.
#pragma once

#include <QPointF>
#include <QSizeF>

namespace qm {

struct PhotoZoom {
    static constexpr double minimum = 1;
    static constexpr double maximum = 6;
    static constexpr double doubleClickZoom = 2.5;
    static constexpr double step = 1.5;
    // Moves shorter than this are not drags.
    static constexpr double dragThreshold = 10;

    double scale = 1;
    QPointF offset;

    static double clamped(double zoom) { return zoom < minimum ? minimum : zoom > maximum ? maximum : zoom; }

    // The zoom drawn while a pinch of `magnification` runs.
    double shownZoom(double magnification) const { return clamped(scale * magnification); }
    // The displacement drawn while a drag of `drag` runs: none unless zoomed.
    QPointF shownOffset(QPointF drag, double magnification) const {
        return scale * magnification > 1 ? offset + drag : QPointF();
    }

    // A pinch ended with `factor`: the zoom settles within its bounds; back
    // at 1 the photo is centred again.
    void pinchEnded(double factor);
    // A drag ended with `translation` in a viewer of `size`: only a zoomed
    // photo moves, and no further than its zoomed margin,
    // (scale - 1) * size / 2 either way.
    void dragEnded(QPointF translation, QSizeF size);
    // A double click: 1 from any zoom above 1, 2.5 from 1; centred.
    void doubleClick();
    // "Увеличить": ×1.5 up to 6; the offset stays.
    void zoomIn();
    // "Уменьшить": ÷1.5 down to 1; centred when it reaches 1.
    void zoomOut();
    // "Сбросить масштаб".
    void reset();

    friend bool operator==(const PhotoZoom&, const PhotoZoom&) = default;
};

}  // namespace qm
