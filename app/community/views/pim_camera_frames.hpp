// The camera page's picture when the camera's frames are painted rather
// than drawn by the GPU (PimCameraSession::paintedPreview): the last frame
// the session put into this item's sink, scaled to fit (letterboxed, never
// cropped) on black. Painted with QPainter, so it shows on every scene
// graph backend, the software one of the tests and screenshots included.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

class QVideoSink;

namespace qm {

class PimCameraFrames : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // Where the session puts its frames (a QVideoSink, the item's own).
    Q_PROPERTY(QObject* videoSink READ videoSinkObject CONSTANT)
    // Whether a frame has arrived.
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)

public:
    explicit PimCameraFrames(QQuickItem* parent = nullptr);
    ~PimCameraFrames() override;

    QVideoSink* videoSink() const noexcept { return sink_; }
    QObject* videoSinkObject() const;
    bool showing() const { return !image_.isNull(); }

    void paint(QPainter* painter) override;

signals:
    void showingChanged();

private:
    QVideoSink* sink_;
    QImage image_;
};

}  // namespace qm
