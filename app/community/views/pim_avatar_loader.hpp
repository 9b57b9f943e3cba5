// What an avatar shows, and its load: the picture of the avatar id through
// the photo cache, or until it has arrived the first letter of the name.
#pragma once

#include <string_view>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSize>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/community/views/pim_remote_photos.hpp"
#include "app/connection/model_task.hpp"

namespace qm {

// The controller of PimAvatarView, on the Qt thread. Its load is keyed by
// `avatar`: it starts when the view is complete and again whenever the id
// changes (the picture goes at once); the view's end cancels it. Only an id
// of 16 to 64 Latin letters, digits, "_" and "-" is ever requested; every
// failure is dropped and the letter stays. The picture is decoded for
// `targetSize` (device pixels) and clipped to its circle.
class PimAvatarLoader : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(qm::PimRemotePhotos* photos READ photos WRITE setPhotos NOTIFY photosChanged)
    Q_PROPERTY(QString avatar READ avatar WRITE setAvatar NOTIFY avatarChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QSize targetSize READ targetSize WRITE setTargetSize NOTIFY targetSizeChanged)
    Q_PROPERTY(QImage image READ image NOTIFY imageChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)
    Q_PROPERTY(QString initial READ initial NOTIFY nameChanged)
    Q_PROPERTY(QString accessibleName READ accessibleName NOTIFY nameChanged)

public:
    explicit PimAvatarLoader(QObject* parent = nullptr);
    ~PimAvatarLoader() override;

    // "^[A-Za-z0-9_-]{16,64}$" over the whole id.
    static bool isAvatarID(std::string_view id);
    // The first user-perceived character of `name` upper-cased, or "К".
    static QString initialOf(const QString& name);

    PimRemotePhotos* photos() const noexcept { return photos_; }
    void setPhotos(PimRemotePhotos* photos);
    // Empty: the person has no avatar.
    const QString& avatar() const noexcept { return avatar_; }
    void setAvatar(const QString& avatar);
    const QString& name() const noexcept { return name_; }
    void setName(const QString& name);
    QSize targetSize() const noexcept { return targetSize_; }
    void setTargetSize(QSize size);
    const QImage& image() const noexcept { return image_; }
    bool hasImage() const noexcept { return !image_.isNull(); }
    QString initial() const { return initialOf(name_); }
    QString accessibleName() const { return QStringLiteral("Аватар ") + name_; }

    void start();
    const ModelTask& task() const noexcept { return task_; }

    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void photosChanged();
    void avatarChanged();
    void nameChanged();
    void targetSizeChanged();
    void imageChanged();
    // A load has ended (not when cancelled).
    void loadEnded();

private:
    boost::asio::awaitable<void> load();
    void restart();
    void setImage(QImage image);

    QPointer<PimRemotePhotos> photos_;
    QString avatar_;
    QString name_;
    QSize targetSize_;
    QImage image_;
    bool started_ = false;
    ModelTask task_;
};

}  // namespace qm
