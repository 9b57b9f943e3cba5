/*
 * Holds a gesture in progress apart from the settled zoom, so a view can draw both together. While
 * a gesture runs, its setter stores the live value; when it ends, the value is folded into
 * PhotoZoom and the live one cleared. One signal covers all the properties that change.
 */
#include "app/community/views/pim_photo_viewer_state.hpp"

namespace qm {

void PimPhotoViewerState::setMagnification(double value) {
    if (value == magnification_) return;
    magnification_ = value;
    emit changed();
}

void PimPhotoViewerState::setDrag(QPointF translation) {
    // At zoom 1 the photo does not follow the drag.
    const QPointF value = zoom_.scale > 1 ? translation : QPointF();
    if (value == drag_) return;
    drag_ = value;
    emit changed();
}

void PimPhotoViewerState::setViewSize(QSizeF size) {
    if (size == viewSize_) return;
    viewSize_ = size;
    emit changed();
}

void PimPhotoViewerState::pinchEnded(double factor) {
    zoom_.pinchEnded(factor);
    // Cleared before the signal, so no binding sees the pinch counted twice, once settled and once
    // live.
    magnification_ = 1;
    emit changed();
}

void PimPhotoViewerState::dragEnded(QPointF translation) {
    zoom_.dragEnded(translation, viewSize_);
    drag_ = {};
    emit changed();
}

void PimPhotoViewerState::doubleClick() {
    zoom_.doubleClick();
    emit changed();
}

void PimPhotoViewerState::zoomIn() {
    zoom_.zoomIn();
    emit changed();
}

void PimPhotoViewerState::zoomOut() {
    zoom_.zoomOut();
    emit changed();
}

void PimPhotoViewerState::reset() {
    zoom_.reset();
    emit changed();
}

}  // namespace qm
