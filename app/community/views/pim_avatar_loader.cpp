/*
 * Loads one avatar at a time and exposes either the picture or the initial to the view. Changing
 * the photo source or the id goes through restart(), which cancels the running task, clears the
 * picture and spawns load(). That coroutine checks the id, fetches the bytes, decodes them and
 * stores the image.
 */
#include "app/community/views/pim_avatar_loader.hpp"

#include <algorithm>

#include <QTextBoundaryFinder>

#include "app/community/model/pim_path.hpp"

namespace qm {

namespace asio = boost::asio;

PimAvatarLoader::PimAvatarLoader(QObject* parent) : QObject(parent) {}

// The coroutine uses this object's members, so it is cancelled before they go.
PimAvatarLoader::~PimAvatarLoader() { task_.cancel(); }

bool PimAvatarLoader::isAvatarID(std::string_view id) {
    if (id.size() < 16 || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

QString PimAvatarLoader::initialOf(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("К");
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    // Cutting at a grapheme boundary keeps a letter and its combining accent together, where
    // left(1) would split them.
    const qsizetype end = graphemes.toNextBoundary();
    return name.left(end > 0 ? end : 1).toUpper();
}

void PimAvatarLoader::setPhotos(PimRemotePhotos* photos) {
    if (photos_ == photos) return;
    photos_ = photos;
    Q_EMIT photosChanged();
    restart();
}

void PimAvatarLoader::setAvatar(const QString& avatar) {
    if (avatar_ == avatar) return;
    avatar_ = avatar;
    Q_EMIT avatarChanged();
    restart();
}

void PimAvatarLoader::setName(const QString& name) {
    if (name_ == name) return;
    name_ = name;
    Q_EMIT nameChanged();
}

// A new size does not restart the load; it is read when the bytes are about to be decoded.
void PimAvatarLoader::setTargetSize(QSize size) {
    if (targetSize_ == size) return;
    targetSize_ = size;
    Q_EMIT targetSizeChanged();
}

void PimAvatarLoader::start() {
    started_ = true;
    restart();
}

void PimAvatarLoader::restart() {
    // Properties set before start() are only stored, so they do not each begin a load.
    if (!started_) return;
    task_.cancel();
    task_ = ModelTask();
    setImage(QImage());
    if (!photos_) return;
    task_ = ModelTask::spawn(photos_->executor().boundTo(this), load());
}

asio::awaitable<void> PimAvatarLoader::load() {
    setImage(QImage());
    const std::string id = avatar_.toStdString();
    if (!isAvatarID(id)) {
        Q_EMIT loadEnded();
        co_return;
    }
    // The source may be deleted during the wait; this pointer then turns null and is checked
    // before decoding.
    QPointer<PimRemotePhotos> photos = photos_;
    std::exception_ptr failure;
    try {
        auto bytes = co_await photos->bytes(PimPath::avatar(id));
        if (co_await taskCancelled() || !photos) co_return;
        const auto decoded = co_await photos->decode(std::move(bytes), targetSize_, PimRemotePhotos::Scaling::circle);
        if (decoded) setImage(decoded->image);
    } catch (...) {
        failure = std::current_exception();
    }
    // Any failure leaves the letter, without a trace.
    if (failure && isCancellationFailure(failure)) co_return;
    // Reached after success, an empty decode or an ordinary failure, so it does not imply a
    // picture.
    Q_EMIT loadEnded();
}

void PimAvatarLoader::setImage(QImage image) {
    // restart() and load() both clear the image; clearing an empty one emits nothing.
    if (image.isNull() && image_.isNull()) return;
    image_ = std::move(image);
    Q_EMIT imageChanged();
}

}  // namespace qm
