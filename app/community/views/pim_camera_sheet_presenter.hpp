// The camera sheet's permission gate (PimCameraSheet.qml): it asks once
// whether the app may use the camera, shows "Открываем камеру…" meanwhile,
// then the live camera page, or the refusal with the way back to the
// publication. The gate never hands a result to the compose sheet; the
// user leaves a refusal with "Назад к публикации".
//
// On the desktop the camera is either there or not (QtCamera grants at
// once), so only the stand-in camera stays in the asking state or refuses.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace qm {

class AppContext;
class PimCamera;

namespace CameraSheetTexts {
inline constexpr const char* opening = "Открываем камеру…";
inline constexpr const char* refused = "Разреши доступ к камере в настройках устройства или выбери готовое фото.";
inline constexpr const char* back = "Назад к публикации";
}  // namespace CameraSheetTexts

// Made by the sheet for each presentation; lives on the Qt thread.
// States: asking (neither allowed nor refused) → the camera page (allowed)
// or the refusal (message set), once the answer arrives.
class PimCameraSheetPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    // The app's objects: the camera whose access is asked.
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool allowed READ allowed NOTIFY answered)
    // The refusal's text; empty until a refusal.
    Q_PROPERTY(QString message READ message NOTIFY answered)
    Q_PROPERTY(bool refused READ refused NOTIFY answered)
    Q_PROPERTY(QString openingText READ openingText CONSTANT)
    Q_PROPERTY(QString backText READ backText CONSTANT)

public:
    explicit PimCameraSheetPresenter(QObject* parent = nullptr);
    ~PimCameraSheetPresenter() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    // Without an AppContext: the camera to ask.
    void use(PimCamera* camera) { camera_ = camera; }

    bool allowed() const noexcept { return allowed_; }
    const QString& message() const noexcept { return message_; }
    bool refused() const noexcept { return !message_.isEmpty(); }
    static QString openingText() { return QString::fromUtf8(CameraSheetTexts::opening); }
    static QString backText() { return QString::fromUtf8(CameraSheetTexts::back); }

    // Asks for camera access, once per presentation (the sheet calls it when
    // it comes on screen); later calls do nothing.
    Q_INVOKABLE void checkAccess();

signals:
    void appChanged();
    void answered();

private:
    QPointer<AppContext> app_;
    PimCamera* camera_ = nullptr;
    bool asked_ = false;
    bool allowed_ = false;
    QString message_;
};

}  // namespace qm
