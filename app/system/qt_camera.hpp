// The desktop's camera through Qt Multimedia (GStreamer's backend on
// Debian): the default video input, its live picture in the page's video
// output, and one still photo encoded as JPEG.
//
// A desktop keeps no per-app camera decision outside a sandbox: access is
// always granted, and a camera the user may not open (its device node
// refused) fails when the session starts, with the camera's own text.
#pragma once

#include <memory>

#include <QPointer>

#include "app/system/pim_camera.hpp"

class QCamera;
class QImage;
class QImageCapture;
class QMediaCaptureSession;

namespace qm {

class QtCamera final : public PimCamera {
public:
    void requestAccess(QObject* receiver, std::function<void(bool allowed)> answer) override;
    std::unique_ptr<PimCameraSession> makeSession() override;
};

// Qt Multimedia's camera objects run on the Qt thread; the pipeline changes
// state on its own threads and reports back through signals, so neither
// start nor stop waits for the device.
class QtCameraSession final : public PimCameraSession {
    Q_OBJECT

public:
    explicit QtCameraSession(QObject* parent = nullptr);
    ~QtCameraSession() override;

    bool paintedPreview() const override { return false; }
    void setVideoSink(QVideoSink* sink) override;

    // The JPEG quality of the photo handed on (the upload is made from it
    // again, smaller): high, so the second encoding loses little.
    static constexpr int jpegQuality = 95;

private:
    void startCamera() override;
    void takePhoto() override;
    void stopCamera() override;

    void updateReady();
    void cameraFailed();
    void photoCaptured(int id, const QImage& image);
    void photoFailed(int id, const QString& text);

    std::unique_ptr<QMediaCaptureSession> session_;
    std::unique_ptr<QCamera> camera_;
    std::unique_ptr<QImageCapture> imageCapture_;
    QPointer<QVideoSink> sink_;
    int photoID_ = -1;
};

}  // namespace qm
