// Draws a decoded photo (a QImage from a photo loader) in the scene graph.
#pragma once

#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace qm {

// The image is shown whole, scaled to fit the item and centred (`fit`), or
// stretched over the item (`stretch`, for pictures already cut to the
// item's shape, such as an avatar's circle). A new image becomes one new
// texture; resizing the item only moves the texture's corners.
class PimPhotoItem : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(bool stretch READ stretch WRITE setStretch NOTIFY stretchChanged)

public:
    explicit PimPhotoItem(QQuickItem* parent = nullptr);

    const QImage& image() const noexcept { return image_; }
    void setImage(const QImage& image);
    bool stretch() const noexcept { return stretch_; }
    void setStretch(bool stretch);

    // Where the image lands in the item's own coordinates.
    QRectF imageRect() const;

Q_SIGNALS:
    void imageChanged();
    void stretchChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QImage image_;
    bool stretch_ = false;
    bool textureDirty_ = false;
};

}  // namespace qm
