// A picture given as a QImage (a QR code the service made), scaled to fit
// the item with its aspect kept and centred, drawn without smoothing so that
// a QR code's modules stay sharp. Nothing is drawn for a null image.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace qm {

// A QR-like picture for the screenshot tool's sheets: three finder squares
// and a scatter of modules (no code can be read from it).
QImage sampleQRPicture();

class PimPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    // True while an image is drawn.
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)

public:
    explicit PimPicture(QQuickItem* parent = nullptr);

    const QImage& image() const noexcept { return image_; }
    void setImage(const QImage& image);
    bool hasImage() const noexcept { return !image_.isNull(); }

    void paint(QPainter* painter) override;

signals:
    void imageChanged();

private:
    QImage image_;
};

}  // namespace qm
