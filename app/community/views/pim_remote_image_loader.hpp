// What the photo of a post shows, and its load: the picture among the app's
// resources when the post names one (no request), else the photo through the
// photo cache, with a retry after a failure.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/community/views/pim_remote_photos.hpp"
#include "app/connection/model_task.hpp"

namespace qm {

// The controller of PimRemoteImage, on the Qt thread. Its load is keyed by
// the post's id, its asset and `retry`: it starts when the view is complete
// and starts again (the running one cancelled) whenever the key changes; the
// view's end cancels it. A new post starts from the initial state (no image,
// not failed, ratio 1); a retry keeps what is shown until the new load ends.
// The photo is decoded for `targetSize`, the device pixels it is shown at;
// when the view grows past the photo decoded for it, the photo is decoded
// again from the cache for the new size, the old one shown meanwhile.
class PimRemoteImageLoader : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(qm::PimRemotePhotos* photos READ photos WRITE setPhotos NOTIFY photosChanged)
    Q_PROPERTY(QString postID READ postID WRITE setPostID NOTIFY postIDChanged)
    Q_PROPERTY(QString asset READ asset WRITE setAsset NOTIFY assetChanged)
    Q_PROPERTY(QSize targetSize READ targetSize WRITE setTargetSize NOTIFY targetSizeChanged)
    Q_PROPERTY(int retry READ retry NOTIFY retryChanged)
    Q_PROPERTY(QImage image READ image NOTIFY imageChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
    Q_PROPERTY(qreal ratio READ ratio NOTIFY ratioChanged)
    Q_PROPERTY(QUrl assetSource READ assetSource NOTIFY assetSourceChanged)
    Q_PROPERTY(Content content READ content NOTIFY contentChanged)
    Q_PROPERTY(QString retryText READ retryText CONSTANT)

public:
    // What the view shows, the first that applies: the resource picture, the
    // photo, the retry button, else a progress indicator.
    enum class Content { Asset, Photo, Retry, Progress };
    Q_ENUM(Content)

    static inline const QString retryLabel = QStringLiteral("Повторить загрузку фото");

    explicit PimRemoteImageLoader(QObject* parent = nullptr);
    ~PimRemoteImageLoader() override;

    PimRemotePhotos* photos() const noexcept { return photos_; }
    void setPhotos(PimRemotePhotos* photos);
    const QString& postID() const noexcept { return postID_; }
    void setPostID(const QString& id);
    const QString& asset() const noexcept { return asset_; }
    void setAsset(const QString& asset);
    QSize targetSize() const noexcept { return targetSize_; }
    void setTargetSize(QSize size);
    int retry() const noexcept { return retry_; }
    const QImage& image() const noexcept { return image_; }
    bool failed() const noexcept { return failed_; }
    qreal ratio() const noexcept { return ratio_; }
    const QUrl& assetSource() const noexcept { return assetSource_; }
    Content content() const;
    QString retryText() const { return retryLabel; }

    // The retry button: raises `retry`, which loads again.
    Q_INVOKABLE void retryLoad();

    // Starts the load when no QML engine does (tests, tools).
    void start();
    // The running load, if any.
    const ModelTask& task() const noexcept { return task_; }

    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void photosChanged();
    void postIDChanged();
    void assetChanged();
    void targetSizeChanged();
    void retryChanged();
    void imageChanged();
    void failedChanged();
    void ratioChanged();
    void assetSourceChanged();
    void contentChanged();
    // A load has ended (not when cancelled).
    void loadEnded();

private:
    boost::asio::awaitable<void> load();
    boost::asio::awaitable<void> redecode();
    void restart();
    // A new post: back to the initial state, then a new load.
    void newPost();
    void setImage(QImage image);
    void setFailed(bool value);
    void setRatio(qreal value);
    void setAssetSource(QUrl source);

    QPointer<PimRemotePhotos> photos_;
    QString postID_;
    QString asset_;
    QSize targetSize_;
    int retry_ = 0;
    QImage image_;
    bool failed_ = false;
    qreal ratio_ = 1.0;
    QUrl assetSource_;
    QSize photoSize_;  // the loaded photo's own size
    bool started_ = false;
    ModelTask task_;
    ModelTask redecodeTask_;
};

}  // namespace qm
