/*
 * Keeps the newest camera frame as an image and paints it on request. The sink's signal stores the
 * frame and calls update(), which schedules paint() to draw from that stored copy.
 */
#include "app/community/views/pim_camera_frames.hpp"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

namespace qm {

PimCameraFrames::PimCameraFrames(QQuickItem* parent) : QQuickPaintedItem(parent), sink_(new QVideoSink(this)) {
    connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        // Comparing before and after emits showingChanged only when the state flips, not for each
        // frame.
        const bool wasShowing = showing();
        image_ = frame.toImage();
        update();
        if (showing() != wasShowing) emit showingChanged();
    });
}

PimCameraFrames::~PimCameraFrames() = default;

QObject* PimCameraFrames::videoSinkObject() const { return sink_; }

void PimCameraFrames::paint(QPainter* painter) {
    const QRectF bounds(0, 0, width(), height());
    painter->fillRect(bounds, Qt::black);
    if (image_.isNull() || bounds.isEmpty()) return;
    QSizeF fitted = image_.size().toSizeF();
    // A 1920×1080 frame in a 400×400 item becomes 400×225, leaving 87.5 black above and below.
    fitted.scale(bounds.size(), Qt::KeepAspectRatio);
    const QRectF target(bounds.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, image_);
}

}  // namespace qm
