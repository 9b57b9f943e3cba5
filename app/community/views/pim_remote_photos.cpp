/*
 * Fetches a photo's bytes, decodes them to the size a view shows, and finds bundled pictures by
 * name. bytes() hands the path to the API; decode() then passes the result to decodeNow() on the
 * single pool thread while the caller's coroutine waits. decodeNow() works out the target size
 * first, lets the image reader scale while reading, and only then crops or clips. The source has
 * to outlive its running awaitables, since they reach the API and the pool through it.
 */
#include "app/community/views/pim_remote_photos.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/uncancelled.hpp"

namespace qm {

namespace asio = boost::asio;

struct PimRemotePhotos::Decoders {
    asio::thread_pool pool{1};
    // Waits for the decodes already queued. The pool's own destructor would stop the pool first
    // and could drop them.
    ~Decoders() { pool.join(); }
};

namespace {

// A name from the service that stays one plain file name: letters, digits,
// "-", "_" and inner dots, never ".." or a leading dot.
bool isPlainName(std::string_view name) {
    // The empty check comes first because front() needs at least one character.
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    if (name.find("..") != std::string_view::npos) return false;
    // Slashes, backslashes and colons fail here, so "cat-1.b" passes and "a/b" does not.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// The size `photo` is decoded at for `box` (never larger than the photo).
QSize decodedSize(QSize photo, QSize box, PimRemotePhotos::Scaling scaling) {
    if (box.width() <= 0) return photo;
    if (box.height() <= 0) {
        if (photo.width() <= box.width()) return photo;
        // The product is taken in 64 bits so that it cannot overflow int. A 1600x1200 photo for a
        // box 390 wide becomes 390x292, and a very flat one keeps at least one row.
        return QSize(box.width(), std::max(1, int(qint64(photo.height()) * box.width() / photo.width())));
    }
    const Qt::AspectRatioMode mode =
        scaling == PimRemotePhotos::Scaling::fit ? Qt::KeepAspectRatio : Qt::KeepAspectRatioByExpanding;
    // For a 400x400 box, a 1600x1200 photo gives 400x300 with `fit` and 533x400 otherwise; the
    // overhang is cut off after decoding. The aspect ratio is kept, so comparing widths is enough
    // to detect an enlargement.
    const QSize scaled = photo.scaled(box, mode);
    if (scaled.width() >= photo.width()) return photo;
    return scaled.expandedTo(QSize(1, 1));
}

QImage circled(const QImage& photo, QSize box) {
    QImage out(box, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the corners outside the circle are never painted.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(QPointF(0, 0), QSizeF(box)));
    painter.setClipPath(circle);
    const QSize covering = photo.size().scaled(box, Qt::KeepAspectRatioByExpanding);
    const QRect target((box.width() - covering.width()) / 2, (box.height() - covering.height()) / 2,
                       covering.width(), covering.height());
    painter.drawImage(target, photo);
    // Ends the painting before the image leaves the function, so no painter is still active on it.
    painter.end();
    return out;
}

}  // namespace

PimRemotePhotos::PimRemotePhotos(PimAPI api, QtExecutor executor, QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      executor_(executor.boundTo(this)),
      decoders_(std::make_unique<Decoders>()) {}

// Defined here, where Decoders is complete, as unique_ptr needs. It blocks until the pool has
// finished its queued decodes.
PimRemotePhotos::~PimRemotePhotos() = default;

asio::awaitable<std::shared_ptr<const Bytes>> PimRemotePhotos::bytes(std::string path) const {
    co_return co_await api_.photo(std::move(path));
}

asio::awaitable<std::optional<PimRemotePhotos::Decoded>> PimRemotePhotos::decode(std::shared_ptr<const Bytes> bytes,
                                                                               QSize box, Scaling scaling) const {
    // An awaitable starts lazily, so this counts decodes that are awaited, not mere calls.
    ++decodes_;
    // Everything comes in as parameters, which live in the coroutine's frame; the shared pointer
    // there keeps the bytes alive until the decode ends.
    auto work = [](std::shared_ptr<const Bytes> bytes, QSize box, Scaling scaling)
        -> asio::awaitable<std::optional<Decoded>> { co_return decodeNow(*bytes, box, scaling); };
    co_return co_await asio::co_spawn(decoders_->pool, work(std::move(bytes), box, scaling), uncancelledAwaitable());
}

std::optional<PimRemotePhotos::Decoded> PimRemotePhotos::decodeNow(const Bytes& bytes, QSize box, Scaling scaling) {
    if (bytes.empty()) return std::nullopt;
    // Wraps the bytes without copying them, so they must stay valid until the reader is done.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) return std::nullopt;
    // The quarter-turn bit is also part of the 270-degree and the mirrored quarter-turn values, so
    // one test covers them all. size() reports the stored size, before any turn.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const QSize shown = turned ? stored.transposed() : stored;
    // Example: stored 4000x3000 and turned is shown as 3000x4000; a box of 300x0 wants 300x400, so
    // the reader is asked for 400x300.
    const QSize wanted = decodedSize(shown, box, scaling);
    // The reader scales before it turns the picture.
    if (wanted != shown) reader.setScaledSize(turned ? wanted.transposed() : wanted);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (scaling == Scaling::circle && box.width() > 0 && box.height() > 0) {
        image = circled(image, box);
    } else if (scaling == Scaling::fill && box.width() > 0 && box.height() > 0) {
        // Cuts only the sides that overhang: 533x400 in a 400x400 box loses 66 columns on the left
        // and 67 on the right, while a 300x200 photo stays whole.
        const QSize kept = box.boundedTo(image.size());
        if (kept != image.size()) {
            image = image.copy((image.width() - kept.width()) / 2, (image.height() - kept.height()) / 2, kept.width(),
                               kept.height());
        }
    }
    return Decoded{std::move(image), shown};
}

std::optional<std::filesystem::path> PimRemotePhotos::assetFile(std::string_view name) const {
    if (!isPlainName(name)) return std::nullopt;
    const std::filesystem::path folder = api_.services().resources / assetFolder;
    for (const char* extension : {".png", ".jpg", ".jpeg"}) {
        std::filesystem::path file = folder / (std::string(name) + extension);
        std::error_code error;
        // The error_code overload does not throw; a path that cannot be examined counts as absent
        // and the next extension is tried.
        if (std::filesystem::is_regular_file(file, error)) return file;
    }
    return std::nullopt;
}

}  // namespace qm
