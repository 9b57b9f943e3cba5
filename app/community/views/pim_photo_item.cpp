/*
 * Keeps one textured scene graph node in step with a QImage. Setters on the item's side record the
 * image or the stretch flag and ask for a repaint; updatePaintNode later turns that state into a
 * node, rebuilding the texture only when textureDirty_ is set and recomputing the rectangle on
 * every pass.
 */
#include "app/community/views/pim_photo_item.hpp"

#include <QQuickWindow>
#include <QSGImageNode>

namespace qm {

PimPhotoItem::PimPhotoItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void PimPhotoItem::setImage(const QImage& image) {
    // Copies that share pixels have the same cache key, so setting the same image again costs no
    // texture upload.
    if (image_.cacheKey() == image.cacheKey() && image_.isNull() == image.isNull()) return;
    image_ = image;
    textureDirty_ = true;
    Q_EMIT imageChanged();
    update();
}

void PimPhotoItem::setStretch(bool stretch) {
    if (stretch_ == stretch) return;
    stretch_ = stretch;
    Q_EMIT stretchChanged();
    update();
}

QRectF PimPhotoItem::imageRect() const {
    const QRectF bounds(0, 0, width(), height());
    if (stretch_ || image_.isNull() || image_.width() <= 0 || image_.height() <= 0) return bounds;
    // A 600x600 image in a 300x200 item is fitted to 200x200 and lands at (50, 0).
    const QSizeF fitted = QSizeF(image_.size()).scaled(bounds.size(), Qt::KeepAspectRatio);
    return QRectF(bounds.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

QSGNode* PimPhotoItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    if (image_.isNull() || width() <= 0 || height() <= 0 || !window()) {
        // The old node must go here, since returning null leaves the scene graph nothing to draw.
        delete old;
        textureDirty_ = true;
        return nullptr;
    }
    auto* node = static_cast<QSGImageNode*>(old);
    if (node && textureDirty_) {
        // A node owns its texture: a new image gets a new node.
        delete node;
        node = nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setTexture(window()->createTextureFromImage(image_));
        node->setFiltering(QSGTexture::Linear);
        textureDirty_ = false;
    }
    node->setRect(imageRect());
    return node;
}

}  // namespace qm
