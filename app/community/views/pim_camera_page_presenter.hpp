// The live camera page (PimCameraPage.qml): the picture of the default
// camera, "Сделать снимок" while a photo can be taken, and "Отмена". Each
// page has a session of its own, made with the page: it starts when the
// page comes on screen and stops when the page leaves, and it cannot be
// started again. The one photo it takes, or its failure, is reported once
// through finished(); the compose sheet then closes the camera sheet. A
// page that was cancelled or has left reports nothing.
#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/system/pim_camera_session.hpp"

namespace qm {

class AppContext;
class PimCamera;

namespace CameraPageTexts {
inline constexpr const char* title = "Сфотографируй котика";
inline constexpr const char* cancel = "Отмена";
inline constexpr const char* capture = "Сделать снимок";
}  // namespace CameraPageTexts

// Lives on the Qt thread, as long as its page.
class PimCameraPagePresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    // The app's objects: the camera that makes the page's session.
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(qm::PimCameraSession* session READ session NOTIFY sessionChanged)
    // The session's state: "Сделать снимок" is enabled while ready; the
    // start failure's text, shown in red under the picture.
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool paintedPreview READ paintedPreview NOTIFY sessionChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
    Q_PROPERTY(QString captureText READ captureText CONSTANT)

public:
    explicit PimCameraPagePresenter(QObject* parent = nullptr);
    // Stops the session: a page that goes away takes nothing further.
    ~PimCameraPagePresenter() override;

    AppContext* app() const noexcept { return app_; }
    // The first camera given makes the page's session; later ones change nothing.
    void setApp(AppContext* app);
    // Without an AppContext: the camera that makes the session.
    void use(PimCamera& camera);

    PimCameraSession* session() const noexcept { return session_.get(); }
    bool ready() const { return session_ && session_->ready(); }
    QString message() const { return session_ ? session_->message() : QString(); }
    bool paintedPreview() const { return session_ && session_->paintedPreview(); }
    static QString title() { return QString::fromUtf8(CameraPageTexts::title); }
    static QString cancelText() { return QString::fromUtf8(CameraPageTexts::cancel); }
    static QString captureText() { return QString::fromUtf8(CameraPageTexts::capture); }

    // Where the live picture goes: the preview's video sink (a QVideoSink).
    Q_INVOKABLE void attachPreview(QObject* sink);
    // The page came on screen: the session starts.
    Q_INVOKABLE void start();
    // "Сделать снимок".
    Q_INVOKABLE void capture();
    // "Отмена", or the page leaves: the session stops for good and nothing
    // is reported any more.
    Q_INVOKABLE void stop();

signals:
    void appChanged();
    void sessionChanged();
    void readyChanged();
    void messageChanged();
    // The photo (its JPEG bytes) or the failure's text; at most once.
    void finished(bool success, const QByteArray& bytes, const QString& errorText);

private:
    QPointer<AppContext> app_;
    std::unique_ptr<PimCameraSession> session_;
};

}  // namespace qm
