// The photo viewer's zoom as its view binds it: the settled zoom and offset
// (PhotoZoom), the pinch and drag in progress, and what is drawn from them.
#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include "app/community/views/photo_zoom.hpp"

namespace qm {

// One per viewer window; starts at zoom 1, centred.
class PimPhotoViewerState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double scale READ scale NOTIFY changed)
    Q_PROPERTY(QPointF offset READ offset NOTIFY changed)
    // The pinch's factor while it runs, else 1.
    Q_PROPERTY(double magnification READ magnification WRITE setMagnification NOTIFY changed)
    // The drag's translation while it runs (kept at zero unless zoomed).
    Q_PROPERTY(QPointF drag READ drag WRITE setDrag NOTIFY changed)
    // The viewer's size, which bounds a drag.
    Q_PROPERTY(QSizeF viewSize READ viewSize WRITE setViewSize NOTIFY changed)
    Q_PROPERTY(double shownZoom READ shownZoom NOTIFY changed)
    Q_PROPERTY(QPointF shownOffset READ shownOffset NOTIFY changed)
    Q_PROPERTY(double dragThreshold READ dragThreshold CONSTANT)

public:
    using QObject::QObject;

    double scale() const noexcept { return zoom_.scale; }
    QPointF offset() const noexcept { return zoom_.offset; }
    double magnification() const noexcept { return magnification_; }
    void setMagnification(double value);
    QPointF drag() const noexcept { return drag_; }
    void setDrag(QPointF translation);
    QSizeF viewSize() const noexcept { return viewSize_; }
    void setViewSize(QSizeF size);
    double shownZoom() const { return zoom_.shownZoom(magnification_); }
    QPointF shownOffset() const { return zoom_.shownOffset(drag_, magnification_); }
    static double dragThreshold() { return PhotoZoom::dragThreshold; }
    const PhotoZoom& zoom() const noexcept { return zoom_; }

    // The pinch ended with `factor`; the magnification goes back to 1.
    Q_INVOKABLE void pinchEnded(double factor);
    // The drag ended with `translation`; the drag goes back to zero.
    Q_INVOKABLE void dragEnded(QPointF translation);
    Q_INVOKABLE void doubleClick();
    Q_INVOKABLE void zoomIn();
    Q_INVOKABLE void zoomOut();
    Q_INVOKABLE void reset();

Q_SIGNALS:
    void changed();

private:
    PhotoZoom zoom_;
    double magnification_ = 1;
    QPointF drag_;
    QSizeF viewSize_;
};

}  // namespace qm
