/*
 * Builds a fixed QR-like sample bitmap and paints a given image centred in a Qt Quick item.
 */
#include "app/billing/views/pim_picture.hpp"

#include <QPainter>

namespace qm {

namespace {

// Whether (x, y) is dark in a QR code's finder square whose corner is at
// (left, top).
bool inFinder(int x, int y, int left, int top) {
    const int dx = x - left, dy = y - top;
    if (dx < 0 || dy < 0 || dx > 6 || dy > 6) return false;
    return dx == 0 || dy == 0 || dx == 6 || dy == 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
}

}  // namespace

QImage sampleQRPicture() {
    constexpr int size = 29;
    QImage picture(size, size, QImage::Format_Mono);
    // In a mono image index 1 is white by default and 0 black, so the picture starts light and
    // only dark modules are set.
    picture.fill(1);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const bool finder = inFinder(x, y, 0, 0) || inFinder(x, y, size - 7, 0) || inFinder(x, y, 0, size - 7);
            // Each corner area is 8 wide, one more than its finder, which leaves a light strip
            // between the finder and the scatter.
            const bool quiet = (x < 8 && y < 8) || (x >= size - 8 && y < 8) || (x < 8 && y >= size - 8);
            // The scatter is plain arithmetic, so every call gives the same picture: (10, 0) gives
            // 310 % 7 = 2, dark; (10, 10) gives 580 % 7 = 6, light.
            if (finder || (!quiet && (x * 31 + y * 17 + x * y) % 7 < 3)) picture.setPixel(x, y, 0);
        }
    }
    return picture;
}

PimPicture::PimPicture(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(false); }

void PimPicture::setImage(const QImage& image) {
    if (image_ == image) return;
    image_ = image;
    emit imageChanged();
    update();
}

void PimPicture::paint(QPainter* painter) {
    if (image_.isNull() || width() <= 0 || height() <= 0) return;
    // A 29 by 29 image in a 200 by 100 item becomes 100 by 100, drawn from x = 50, y = 0.
    const QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(target, image_);
}

}  // namespace qm
