// One use of the machine's camera: the live picture of the camera page and
// the one still photo it takes. Made by a PimCamera (pim_camera.hpp) for
// each camera page; the page starts it when it comes on screen, captures
// once, and stops it when it leaves.
//
// The rules every backend keeps are here, in the base class:
// - a session is used once: after stop() it never starts or captures again;
// - ready (the photo button's state) goes true only while the camera runs
//   and no photo was asked for; capture() lowers it for good, so each
//   session takes at most one photo;
// - the completion given to start() is called at most once, with the photo
//   or its failure, and never after stop() (stop() forgets it first).
// A backend only opens the camera (startCamera), takes the photo
// (takePhoto) and closes it (stopCamera), and reports through becomeReady,
// failStart and deliver.
#pragma once

#include <functional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QVideoSink;

namespace qm {

namespace CameraTexts {
inline constexpr const char* noCamera = "Камера не найдена. Выбери готовое фото.";
inline constexpr const char* busy = "Камера занята или недоступна.";
inline constexpr const char* noPhoto = "Не удалось получить снимок. Попробуй ещё раз.";
}  // namespace CameraTexts

// What a capture ends with: the photo's encoded bytes (JPEG), or the text of
// its failure for the user.
struct PimCameraPhoto {
    bool success = false;
    QByteArray bytes;
    QString error;

    static PimCameraPhoto taken(QByteArray jpeg) { return {true, std::move(jpeg), {}}; }
    static PimCameraPhoto failed(QString text) { return {false, {}, std::move(text)}; }
};

// Lives on the Qt thread; every call comes from there.
class PimCameraSession : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A camera page gets its session from the app's camera.")
    // True while a photo can be taken.
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    // The text of a start failure; empty while there is none.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    // How the page shows the live picture: false, a video output the desktop
    // draws (the camera's frames); true, frames painted like any picture
    // (the stand-in camera's, which also show where no GPU draws).
    Q_PROPERTY(bool paintedPreview READ paintedPreview CONSTANT)

public:
    using Completion = std::function<void(PimCameraPhoto)>;

    explicit PimCameraSession(QObject* parent = nullptr);
    ~PimCameraSession() override;

    bool ready() const noexcept { return ready_; }
    const QString& message() const noexcept { return message_; }
    bool active() const noexcept { return active_; }
    // Whether capture() was called.
    bool captured() const noexcept { return captured_; }
    virtual bool paintedPreview() const = 0;

    // Keeps `completion` (replacing an earlier one) and, the first time,
    // opens the camera. After stop() it does nothing.
    void start(Completion completion);
    // Takes one photo: lowers ready for good; the photo or its failure goes
    // to the completion. Takes nothing unless ready (after stop(), before the
    // camera runs, after a start failure or a first capture).
    void capture();
    // Forgets the completion, then closes the camera for good. A photo that
    // finishes later is dropped.
    void stop();

    // Where the live picture goes (the preview's sink), or nowhere (null).
    // May come before or after start().
    virtual void setVideoSink(QVideoSink* sink) = 0;

signals:
    void readyChanged();
    void messageChanged();

protected:
    // Opens the camera and starts the picture; reports becomeReady() once a
    // photo can be taken, or failStart() with the text for the user.
    virtual void startCamera() = 0;
    // Asks the camera for one photo; reports deliver() once it ends.
    virtual void takePhoto() = 0;
    // Closes the camera; nothing is reported afterwards.
    virtual void stopCamera() = 0;

    // The camera runs: ready, unless the session was stopped or has already
    // asked for its photo.
    void becomeReady();
    // The camera could not start, or stopped working: not ready, and `text`
    // is shown under the picture.
    void failStart(const QString& text);
    // The capture's end, handed to the completion if it is still kept (once).
    void deliver(PimCameraPhoto photo);

private:
    void setReady(bool ready);

    Completion completion_;
    bool ready_ = false;
    bool active_ = true;
    bool started_ = false;
    bool captured_ = false;
    QString message_;
};

}  // namespace qm
