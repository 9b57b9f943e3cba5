/*
 * Plays a scripted camera without hardware: a timer advances a frame number, and each picture is
 * drawn from that number alone. FakeCamera answers the access question and makes sessions; each
 * session takes its own copy of the script, so a later change to the camera's script reaches only
 * sessions made after it. Within a session, the script picks how a start or a photo ends, and the
 * result goes out through the base class's becomeReady, failStart or deliver.
 */
#include "app/system/fake_camera.hpp"

#include <cmath>
#include <cstring>

#include <QBuffer>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

namespace qm {

namespace {

constexpr QSize frameSize{640, 480};
constexpr int framesPerSecond = 30;

// A ginger cat on a windowsill in the sun; its tail sways with the frames.
QImage drawFrame(int number) {
    QImage image(frameSize, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(image.rect(), QColor(0xf3, 0xe9, 0xd6));
    // The window and the sun in it.
    painter.fillRect(QRectF(110, 40, 420, 300), QColor(0xc9, 0xdd, 0xe8));
    painter.setBrush(QColor(0xf6, 0xd2, 0x6b));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(440, 110), 42, 42);
    painter.setPen(QPen(QColor(0x8a, 0x6f, 0x52), 10));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(110, 40, 420, 300));
    painter.drawLine(QPointF(320, 40), QPointF(320, 340));
    // The sill.
    painter.setPen(Qt::NoPen);
    painter.fillRect(QRectF(60, 340, 520, 34), QColor(0x8a, 0x6f, 0x52));
    // The cat: tail, body, head, ears.
    const QColor ginger(0xe0, 0x8a, 0x3c);
    // One full sway takes 60 frames, about two seconds: frame 15 gives +30, frame 30 about 0 and
    // frame 45 gives -30.
    const double sway = 30 * std::sin(number * 2 * M_PI / (2 * framesPerSecond));
    QPainterPath tail(QPointF(360, 320));
    tail.cubicTo(QPointF(430, 330), QPointF(450 + sway, 270), QPointF(420 + sway, 230));
    painter.setPen(QPen(ginger, 16, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(tail);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ginger);
    painter.drawEllipse(QRectF(220, 240, 170, 110));
    painter.drawEllipse(QPointF(245, 230), 52, 46);
    QPolygonF leftEar{{203, 205}, {212, 160}, {240, 190}};
    QPolygonF rightEar{{250, 186}, {280, 158}, {288, 205}};
    painter.drawPolygon(leftEar);
    painter.drawPolygon(rightEar);
    // Closed eyes: it dozes.
    painter.setPen(QPen(QColor(0x3d, 0x2a, 0x1c), 4, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so this
    // runs from 200 to 340 degrees: the lower curve of the ellipse.
    painter.drawArc(QRectF(218, 222, 20, 12), 200 * 16, 140 * 16);
    painter.drawArc(QRectF(252, 222, 20, 12), 200 * 16, 140 * 16);
    return image;
}

}  // namespace

void FakeCamera::requestAccess(QObject* receiver, std::function<void(bool allowed)> answer) {
    if (script_.access == FakeCameraScript::Access::asking) {
        // Only one question is held: a second request while asking replaces the first, whose
        // answer then never runs.
        asker_ = receiver;
        pendingAnswer_ = std::move(answer);
        return;
    }
    const bool allowed = script_.access == FakeCameraScript::Access::granted;
    // With the receiver as context, Qt drops the queued call if the receiver is destroyed first.
    QMetaObject::invokeMethod(
        receiver, [answer = std::move(answer), allowed] { answer(allowed); }, Qt::QueuedConnection);
}

bool FakeCamera::answerAccess(bool allowed) {
    if (!pendingAnswer_) return false;
    // The answer is taken out and the script updated before it runs, so a new request made from
    // inside it gets the decision and is not wiped afterwards.
    auto answer = std::exchange(pendingAnswer_, nullptr);
    script_.access = allowed ? FakeCameraScript::Access::granted : FakeCameraScript::Access::refused;
    // If the asker is gone the answer is dropped, but the decision stays in the script and the
    // call still returns true.
    if (asker_) answer(allowed);
    return true;
}

std::unique_ptr<PimCameraSession> FakeCamera::makeSession() {
    auto session = std::make_unique<FakeCameraSession>(script_);
    ++sessionsMade_;
    // The caller owns the session; this guarded pointer turns null when the session is destroyed.
    lastSession_ = session.get();
    return session;
}

FakeCameraSession* FakeCamera::lastSession() const { return lastSession_.data(); }

FakeCameraSession::FakeCameraSession(FakeCameraScript script, QObject* parent)
    : PimCameraSession(parent), script_(std::move(script)) {
    // Integer division gives a 33 ms interval.
    frames_.setInterval(1000 / framesPerSecond);
    connect(&frames_, &QTimer::timeout, this, &FakeCameraSession::sendFrame);
}

void FakeCameraSession::setVideoSink(QVideoSink* sink) {
    sink_ = sink;
    // A sink attached while running gets a picture at once instead of waiting for the next tick.
    if (running_) sendFrame();
}

void FakeCameraSession::startCamera() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The session may have been stopped between the request and this queued call.
            if (!active()) return;
            switch (script_.start) {
            case FakeCameraScript::Start::running: run(); break;
            // Nothing happens until finishStart() is called.
            case FakeCameraScript::Start::waiting: break;
            case FakeCameraScript::Start::noCamera: failStart(QString::fromUtf8(CameraTexts::noCamera)); break;
            case FakeCameraScript::Start::inputError: failStart(script_.inputError); break;
            case FakeCameraScript::Start::busy: failStart(QString::fromUtf8(CameraTexts::busy)); break;
            }
        },
        Qt::QueuedConnection);
}

void FakeCameraSession::finishStart() {
    // The running_ check keeps a repeated call from starting the camera twice.
    if (active() && !running_) run();
}

void FakeCameraSession::run() {
    running_ = true;
    // The first frame goes out before readiness is announced, so an attached sink is offered a
    // picture by then.
    sendFrame();
    frames_.start();
    becomeReady();
}

void FakeCameraSession::takePhoto() {
    ++photosAsked_;
    photoWaiting_ = true;
    // A waiting photo leaves only the flag set, for a direct call of finishPhoto().
    if (script_.photo != FakeCameraScript::Photo::waiting) {
        QMetaObject::invokeMethod(this, &FakeCameraSession::finishPhoto, Qt::QueuedConnection);
    }
}

void FakeCameraSession::finishPhoto() {
    // Whichever call comes first clears the flag, so a direct call followed by the queued one
    // delivers a single photo.
    if (!photoWaiting_) return;
    photoWaiting_ = false;
    switch (script_.photo) {
    case FakeCameraScript::Photo::taken:
    // The picture is the frame at the moment of finishing, not at the moment the photo was asked
    // for.
    case FakeCameraScript::Photo::waiting: deliver(PimCameraPhoto::taken(photoOf(frame()))); break;
    case FakeCameraScript::Photo::failed: deliver(PimCameraPhoto::failed(script_.photoError)); break;
    case FakeCameraScript::Photo::empty: deliver(PimCameraPhoto::failed(QString::fromUtf8(CameraTexts::noPhoto))); break;
    }
}

void FakeCameraSession::stopCamera() {
    running_ = false;
    frames_.stop();
}

QImage FakeCameraSession::frame() const { return drawFrame(frameNumber_); }

QByteArray FakeCameraSession::photoOf(const QImage& frame) const {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    frame.save(&buffer, "JPEG", 95);
    return jpeg;
}

void FakeCameraSession::sendFrame() {
    // The number advances even without a sink, so photos keep changing with time.
    ++frameNumber_;
    if (!sink_) return;
    const QImage image = frame();
    // This layout matches the memory order of a Format_RGB32 image on a little-endian machine, so
    // rows can be copied without conversion.
    QVideoFrame videoFrame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_BGRX8888));
    if (!videoFrame.map(QVideoFrame::WriteOnly)) return;
    const int rowBytes = image.width() * 4;
    for (int row = 0; row < image.height(); ++row) {
        // Copied row by row because the video frame may pad its lines beyond the 2560 bytes (640 *
        // 4) of a picture row.
        std::memcpy(videoFrame.bits(0) + row * videoFrame.bytesPerLine(0), image.constScanLine(row), rowBytes);
    }
    // Unmapping ends the write access before the sink receives the frame.
    videoFrame.unmap();
    sink_->setVideoFrame(videoFrame);
}

}  // namespace qm
