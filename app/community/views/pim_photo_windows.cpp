/*
 * Creates the full-screen photo viewer from its QML component and keeps a guarded pointer to the
 * latest one. A request is checked first, then the previous window is closed, and the new one is
 * built, placed and shown.
 */
#include "app/community/views/pim_photo_windows.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include "app/community/views/pim_record_variants.hpp"
#include "app/community/views/pim_remote_photos.hpp"

namespace qm {

// The window is created without a parent, so it is deleted here; the pointer is null if it has
// already gone.
PimPhotoWindows::~PimPhotoWindows() { delete window_.data(); }

PimPhotoWindows* PimPhotoWindows::of(QQmlEngine& engine) {
    return engine.singletonInstance<PimPhotoWindows*>(qmlTypeId("Quillmere", 1, 0, "PimPhotoWindows"));
}

QRect PimPhotoWindows::startFrame() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : fallbackFrame;
}

void PimPhotoWindows::open(const QVariant& post, const QString& name, PimRemotePhotos* photos) {
    QQmlEngine* engine = qmlEngine(this);
    const auto record = postFromVariant(post);
    // Checked before anything closes: a value that holds no post leaves the current viewer open.
    if (!engine || !record) return;
    if (window_) {
        window_->close();
        // Deletion waits for the event loop, so handlers still running in the old window can
        // finish.
        window_->deleteLater();
    }
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/community/views/PimPhotoViewer.qml")));
    QObject* made = component.createWithInitialProperties({{QStringLiteral("postID"), QString::fromStdString(record->id)},
                                                          {QStringLiteral("asset"), QString::fromStdString(record->asset)},
                                                          {QStringLiteral("name"), name},
                                                          {QStringLiteral("photos"), QVariant::fromValue(photos)}});
    auto* window = qobject_cast<QQuickWindow*>(made);
    // Covers both a failed creation, where `made` is null, and a root object that is not a window.
    if (!window) {
        qWarning("The photo viewer did not load: %s", qPrintable(component.errorString()));
        delete made;
        return;
    }
    window->setTitle(name);
    window->setGeometry(startFrame());
    window_ = window;
    emit windowChanged();
    window->showFullScreen();
    window->requestActivate();
}

}  // namespace qm
