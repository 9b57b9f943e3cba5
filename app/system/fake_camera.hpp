// A stand-in camera for the tests and the screenshot tool: drawn frames (a
// cat on a windowsill) and a script of what the camera answers: access
// granted, refused or still being asked; a start that runs, waits, finds no
// camera, fails to open it or finds it busy; a photo that arrives, waits,
// fails or comes back empty. Every answer comes from the event loop, as a
// real camera's does.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/system/pim_camera.hpp"

namespace qm {

struct FakeCameraScript {
    enum class Access { granted, refused, asking };
    enum class Start { running, waiting, noCamera, inputError, busy };
    enum class Photo { taken, waiting, failed, empty };

    Access access = Access::granted;
    Start start = Start::running;
    Photo photo = Photo::taken;
    // The texts of an input error (Start::inputError) and a failed capture
    // (Photo::failed), as the camera reports them.
    QString inputError = QStringLiteral("Нет доступа к устройству /dev/video0");
    QString photoError = QStringLiteral("Снимок прерван камерой");
};

class FakeCameraSession;

class FakeCamera final : public PimCamera {
public:
    explicit FakeCamera(FakeCameraScript script = {}) : script_(std::move(script)) {}

    void requestAccess(QObject* receiver, std::function<void(bool allowed)> answer) override;
    std::unique_ptr<PimCameraSession> makeSession() override;

    FakeCameraScript& script() { return script_; }
    // Answers a question left open (Access::asking); false when none waits.
    bool answerAccess(bool allowed);
    // The sessions made so far, and the last one while it lives.
    int sessionsMade() const noexcept { return sessionsMade_; }
    FakeCameraSession* lastSession() const;

private:
    FakeCameraScript script_;
    QPointer<QObject> asker_;
    std::function<void(bool)> pendingAnswer_;
    int sessionsMade_ = 0;
    QPointer<FakeCameraSession> lastSession_;
};

class FakeCameraSession final : public PimCameraSession {
    Q_OBJECT

public:
    explicit FakeCameraSession(FakeCameraScript script, QObject* parent = nullptr);

    bool paintedPreview() const override { return true; }
    void setVideoSink(QVideoSink* sink) override;

    // Ends a waiting start (Start::waiting) as running.
    void finishStart();
    // Ends a waiting photo (Photo::waiting) with the current frame.
    void finishPhoto();

    // Whether the camera is running (started and not stopped) and how many
    // photos it was asked for.
    bool running() const noexcept { return running_; }
    int photosAsked() const noexcept { return photosAsked_; }
    // The picture the camera shows now, and the JPEG a photo of it gives.
    QImage frame() const;
    QByteArray photoOf(const QImage& frame) const;

private:
    void startCamera() override;
    void takePhoto() override;
    void stopCamera() override;

    void run();
    void sendFrame();

    FakeCameraScript script_;
    QPointer<QVideoSink> sink_;
    QTimer frames_;
    int frameNumber_ = 0;
    bool running_ = false;
    bool photoWaiting_ = false;
    int photosAsked_ = 0;
};

}  // namespace qm
