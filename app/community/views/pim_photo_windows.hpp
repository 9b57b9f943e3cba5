// The photo viewer's window: at most one is open; opening a photo closes
// the viewer opened before. The window is titled with the post's name and
// goes full screen on the screen's free area.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

namespace qm {

class PimRemotePhotos;

// One per QML engine, on the Qt thread.
class PimPhotoWindows : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_MOC_INCLUDE("app/community/views/pim_remote_photos.hpp")
    Q_PROPERTY(QQuickWindow* window READ window NOTIFY windowChanged)

public:
    // The frame a window takes where the system names no screen.
    static constexpr QRect fallbackFrame{0, 0, 1000, 720};

    using QObject::QObject;
    ~PimPhotoWindows() override;

    // Closes the viewer open now, then opens `post` (a list row's "post"
    // role) named `name` with photos from `photos`.
    Q_INVOKABLE void open(const QVariant& post, const QString& name, qm::PimRemotePhotos* photos);
    // The window opened last (closed or not), or null.
    QQuickWindow* window() const { return window_; }
    // The one of `engine`.
    static PimPhotoWindows* of(QQmlEngine& engine);
    // The frame a new window starts from: the primary screen's free area.
    static QRect startFrame();

Q_SIGNALS:
    void windowChanged();

private:
    QPointer<QQuickWindow> window_;
};

}  // namespace qm
