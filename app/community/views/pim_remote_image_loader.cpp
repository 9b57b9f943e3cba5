/*
 * Loads the picture of a post and derives from its state what the view should show. Changes of
 * post, asset or photo source, as well as a retry, go through restart, which cancels the running
 * tasks and spawns load. That coroutine either resolves a local asset file or fetches and decodes
 * the photo, publishing results through setters that emit the change signals. A separate task,
 * redecode, replaces a shown photo with a larger decoding when the view grows.
 */
#include "app/community/views/pim_remote_image_loader.hpp"

#include <algorithm>

#include <QImageReader>

#include "app/community/model/pim_image_cache.hpp"
#include "app/community/model/pim_path.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

// The height is raised to at least 1 to avoid dividing by zero; 1200 x 800 gives 1.5.
qreal ratioOf(QSize size) { return qreal(size.width()) / std::max(size.height(), 1); }

}  // namespace

PimRemoteImageLoader::PimRemoteImageLoader(QObject* parent) : QObject(parent) {}

PimRemoteImageLoader::~PimRemoteImageLoader() {
    task_.cancel();
    redecodeTask_.cancel();
}

void PimRemoteImageLoader::setPhotos(PimRemotePhotos* photos) {
    if (photos_ == photos) return;
    photos_ = photos;
    Q_EMIT photosChanged();
    restart();
}

void PimRemoteImageLoader::setPostID(const QString& id) {
    if (postID_ == id) return;
    postID_ = id;
    Q_EMIT postIDChanged();
    newPost();
}

void PimRemoteImageLoader::setAsset(const QString& asset) {
    if (asset_ == asset) return;
    // Taken before asset_ changes, since content() is computed from it.
    const Content before = content();
    asset_ = asset;
    Q_EMIT assetChanged();
    if (content() != before) Q_EMIT contentChanged();
    newPost();
}

void PimRemoteImageLoader::setTargetSize(QSize size) {
    if (targetSize_ == size) return;
    targetSize_ = size;
    Q_EMIT targetSizeChanged();
    // A photo decoded smaller than the view now needs, and smaller than it
    // is itself, is decoded again (a tenth of slack spares small steps).
    const bool grown = size.width() > image_.width() + image_.width() / 10 ||
                       (size.height() > 0 && size.height() > image_.height() + image_.height() / 10);
    // Only a photo decoded below its own width can gain from another decoding. For an image 1000
    // wide from a photo 4000 wide, a target width of 1100 is still within the slack, while 1101
    // decodes again.
    const bool reduced = image_.width() < photoSize_.width();
    if (content() == Content::Photo && grown && reduced && photos_) {
        redecodeTask_.cancel();
        redecodeTask_ = ModelTask::spawn(photos_->executor().boundTo(this), redecode());
    }
}

// An image outranks a failure, so a retry that fails while a photo is shown leaves the photo in
// place.
PimRemoteImageLoader::Content PimRemoteImageLoader::content() const {
    if (!asset_.isEmpty()) return Content::Asset;
    if (!image_.isNull()) return Content::Photo;
    if (failed_) return Content::Retry;
    return Content::Progress;
}

void PimRemoteImageLoader::retryLoad() {
    ++retry_;
    Q_EMIT retryChanged();
    restart();
}

void PimRemoteImageLoader::start() {
    started_ = true;
    restart();
}

void PimRemoteImageLoader::newPost() {
    photoSize_ = QSize();
    setImage(QImage());
    setFailed(false);
    setRatio(1.0);
    setAssetSource(QUrl());
    // Comes after the resets, so that they cannot wipe what the new load sets.
    restart();
}

void PimRemoteImageLoader::restart() {
    // Properties set before the view is complete only store their values; start() then makes one
    // load from all of them.
    if (!started_) return;
    task_.cancel();
    redecodeTask_.cancel();
    redecodeTask_ = ModelTask();
    task_ = ModelTask();
    if (!photos_) {
        // Nothing to load from: the view can only offer its retry.
        if (asset_.isEmpty()) setFailed(true);
        return;
    }
    task_ = ModelTask::spawn(photos_->executor().boundTo(this), load());
}

asio::awaitable<void> PimRemoteImageLoader::load() {
    // The photo source may be destroyed during an await; this pointer then turns null, hence the
    // check before decoding.
    QPointer<PimRemotePhotos> photos = photos_;
    if (!asset_.isEmpty()) {
        if (const auto file = photos->assetFile(asset_.toStdString())) {
            const QString path = QString::fromStdString(file->string());
            QImageReader reader(path);
            reader.setAutoTransform(true);
            QSize size = reader.size();
            // The reader reports the size as stored, before rotation. The bit is set for every
            // quarter turn, so a stored 4000 x 3000 picture counts as 3000 x 4000, ratio 0.75.
            if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
            if (size.isValid()) setRatio(ratioOf(size));
            setAssetSource(QUrl::fromLocalFile(path));
        }
        Q_EMIT loadEnded();
        co_return;
    }
    setFailed(false);
    std::exception_ptr failure;
    try {
        auto bytes = co_await photos->bytes(PimPath::postImage(postID_.toStdString()));
        // Thrown as a cancellation, so the load ends below without marking a failure.
        if (!photos) throw cancelledError();
        const auto decoded = co_await photos->decode(std::move(bytes), targetSize_, PimRemotePhotos::Scaling::fit);
        if (!decoded) throw PimImageCache::corruptFileError();
        // The size and ratio are set before the image, so listeners to imageChanged already see
        // the matching values.
        photoSize_ = decoded->size;
        setRatio(ratioOf(decoded->size));
        setImage(decoded->image);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled load leaves failed_ alone and emits no loadEnded, since a newer load may
        // already own the state.
        if (isCancellationFailure(failure)) co_return;
        setFailed(true);
    }
    Q_EMIT loadEnded();
}

asio::awaitable<void> PimRemoteImageLoader::redecode() {
    QPointer<PimRemotePhotos> photos = photos_;
    try {
        auto bytes = co_await photos->bytes(PimPath::postImage(postID_.toStdString()));
        if (!photos) co_return;
        const auto decoded = co_await photos->decode(std::move(bytes), targetSize_, PimRemotePhotos::Scaling::fit);
        // Checked again after the awaits, because the content may have changed meanwhile.
        // photoSize_ stays, as the photo is the same and only its decoding differs.
        if (decoded && content() == Content::Photo) setImage(decoded->image);
    } catch (const Error&) {
        // The photo shown stays; a later load or retry starts afresh.
    }
}

void PimRemoteImageLoader::setImage(QImage image) {
    // Captured before the move, so contentChanged is emitted only when the new image switches what
    // is shown, not when one photo replaces another.
    const Content before = content();
    image_ = std::move(image);
    Q_EMIT imageChanged();
    if (content() != before) Q_EMIT contentChanged();
}

void PimRemoteImageLoader::setFailed(bool value) {
    if (failed_ == value) return;
    const Content before = content();
    failed_ = value;
    Q_EMIT failedChanged();
    if (content() != before) Q_EMIT contentChanged();
}

void PimRemoteImageLoader::setRatio(qreal value) {
    if (ratio_ == value) return;
    ratio_ = value;
    Q_EMIT ratioChanged();
}

void PimRemoteImageLoader::setAssetSource(QUrl source) {
    if (assetSource_ == source) return;
    assetSource_ = std::move(source);
    Q_EMIT assetSourceChanged();
}

}  // namespace qm
