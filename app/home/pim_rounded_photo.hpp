// A picture of the app's resources drawn to fill its item (scaled, centred
// and cropped) inside a rounded rectangle. Painted with QPainter, so the
// rounded clip works on every scene graph backend, the software one included.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace qm {

class PimRoundedPhoto : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A Qt resource path (":/quillmere/images/cat-sun.jpg").
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    // Whether the picture was found and read.
    Q_PROPERTY(bool loaded READ loaded NOTIFY sourceChanged)

public:
    explicit PimRoundedPhoto(QQuickItem* parent = nullptr);

    const QString& source() const noexcept { return source_; }
    void setSource(const QString& source);
    qreal radius() const noexcept { return radius_; }
    void setRadius(qreal radius);
    bool loaded() const { return !image_.isNull(); }

    void paint(QPainter* painter) override;

signals:
    void sourceChanged();
    void radiusChanged();

private:
    QString source_;
    QImage image_;
    qreal radius_ = 0;
};

}  // namespace qm
