#include "app/system/qt_camera.hpp"

#include <QBuffer>
#include <QCamera>
#include <QCameraDevice>
#include <QImage>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMetaObject>
#include <QVideoSink>

namespace qm {

void QtCamera::requestAccess(QObject* receiver, std::function<void(bool allowed)> answer) {
    // Answered from the event loop, as a decided question is everywhere.
    QMetaObject::invokeMethod(
        receiver, [answer = std::move(answer)] { answer(true); }, Qt::QueuedConnection);
}

std::unique_ptr<PimCameraSession> QtCamera::makeSession() { return std::make_unique<QtCameraSession>(); }

QtCameraSession::QtCameraSession(QObject* parent) : PimCameraSession(parent) {}

QtCameraSession::~QtCameraSession() {
    // Closed before the objects go, so no signal of theirs reaches a half-gone session.
    stop();
}

void QtCameraSession::setVideoSink(QVideoSink* sink) {
    sink_ = sink;
    if (session_) session_->setVideoSink(sink);
}

void QtCameraSession::startCamera() {
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        failStart(QString::fromUtf8(CameraTexts::noCamera));
        return;
    }
    camera_ = std::make_unique<QCamera>(device);
    if (camera_->error() != QCamera::NoError) {
        // The device could not be opened as an input: the camera's own words.
        const QString text = camera_->errorString();
        camera_.reset();
        failStart(text.isEmpty() ? QString::fromUtf8(CameraTexts::busy) : text);
        return;
    }
    session_ = std::make_unique<QMediaCaptureSession>();
    imageCapture_ = std::make_unique<QImageCapture>();
    session_->setCamera(camera_.get());
    session_->setImageCapture(imageCapture_.get());
    if (!imageCapture_->isAvailable()) {
        // The backend cannot take stills from this camera.
        session_->setImageCapture(nullptr);
        session_->setCamera(nullptr);
        failStart(QString::fromUtf8(CameraTexts::busy));
        return;
    }
    if (sink_) session_->setVideoSink(sink_);
    connect(camera_.get(), &QCamera::activeChanged, this, &QtCameraSession::updateReady);
    connect(camera_.get(), &QCamera::errorOccurred, this, &QtCameraSession::cameraFailed);
    connect(imageCapture_.get(), &QImageCapture::readyForCaptureChanged, this, &QtCameraSession::updateReady);
    connect(imageCapture_.get(), &QImageCapture::imageCaptured, this, &QtCameraSession::photoCaptured);
    connect(imageCapture_.get(), &QImageCapture::errorOccurred, this,
            [this](int id, QImageCapture::Error, const QString& text) { photoFailed(id, text); });
    camera_->start();
}

void QtCameraSession::takePhoto() {
    photoID_ = imageCapture_->capture();
    // A refused request reports its error with the id -1 from the event loop.
}

void QtCameraSession::stopCamera() {
    if (camera_) {
        camera_->disconnect(this);
        camera_->stop();
    }
    if (imageCapture_) imageCapture_->disconnect(this);
    if (session_) session_->setVideoSink(nullptr);
}

void QtCameraSession::updateReady() {
    if (camera_ && camera_->isActive() && imageCapture_->isReadyForCapture()) becomeReady();
}

void QtCameraSession::cameraFailed() {
    // The device is held by another program, went away or refused to start.
    failStart(QString::fromUtf8(CameraTexts::busy));
}

void QtCameraSession::photoCaptured(int id, const QImage& image) {
    if (id != photoID_) return;
    photoID_ = -1;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPEG", jpegQuality)) {
        deliver(PimCameraPhoto::failed(QString::fromUtf8(CameraTexts::noPhoto)));
        return;
    }
    deliver(PimCameraPhoto::taken(std::move(jpeg)));
}

void QtCameraSession::photoFailed(int id, const QString& text) {
    if (id != photoID_ && id != -1) return;
    photoID_ = -1;
    deliver(PimCameraPhoto::failed(text.isEmpty() ? QString::fromUtf8(CameraTexts::noPhoto) : text));
}

}  // namespace qm
