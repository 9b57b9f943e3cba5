/*
 * Loads a picture when its source changes and paints it cropped to the item's size under a rounded
 * clip. Both setters ask for a repaint; paint reads only the stored image and radius.
 */
#include "app/home/pim_rounded_photo.hpp"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace qm {

PimRoundedPhoto::PimRoundedPhoto(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setFlag(ItemHasContents, true);
}

void PimRoundedPhoto::setSource(const QString& source) {
    if (source == source_) return;
    source_ = source;
    // A path that cannot be read leaves a null image: loaded turns false and paint draws nothing.
    image_ = QImage(source);
    emit sourceChanged();
    update();
}

void PimRoundedPhoto::setRadius(qreal radius) {
    if (qFuzzyCompare(radius, radius_)) return;
    radius_ = radius;
    emit radiusChanged();
    update();
}

void PimRoundedPhoto::paint(QPainter* painter) {
    const QRectF frame(0, 0, width(), height());
    if (image_.isNull() || frame.isEmpty()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath rounded;
    rounded.addRoundedRect(frame, radius_, radius_);
    painter->setClipPath(rounded);
    // Scaled to fill: the larger of the two factors, the overflow cut evenly.
    const qreal scale = std::max(frame.width() / image_.width(), frame.height() / image_.height());
    // A 100x100 image in a 200x100 frame has scale 2, is drawn 200x200 and starts at y = -50.
    const QSizeF drawn(image_.width() * scale, image_.height() * scale);
    const QRectF target((frame.width() - drawn.width()) / 2, (frame.height() - drawn.height()) / 2, drawn.width(),
                        drawn.height());
    painter->drawImage(target, image_);
}

}  // namespace qm
