#include "app/shell/photo_sources.hpp"

#include <algorithm>

#include <QImageReader>
#include <QStandardPaths>
#include <QThreadPool>

#include "platform/core/osta_error.hpp"

namespace qm {

PhotoSources::PhotoSources(int threads, QObject* parent) : QObject(parent), pool_(std::make_unique<QThreadPool>()) {
    pool_->setMaxThreadCount(std::max(1, threads));
}

PhotoSources::~PhotoSources() {
    // A read under way ends first; its answer goes nowhere if no one waits.
    pool_->waitForDone();
}

void PhotoSources::submit(std::function<void()> job) { pool_->start(std::move(job)); }

boost::asio::awaitable<Bytes> PhotoSources::read(QUrl file, std::size_t maxBytes, PhotoFileTexts texts) {
    const QString local = file.isLocalFile() ? file.toLocalFile() : (file.scheme().isEmpty() ? file.path() : QString());
    if (local.isEmpty()) throw OstaError::message(texts.notAPhoto);
    const std::filesystem::path path(local.toStdString());
    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    std::function<Bytes()> work = [path, maxBytes, texts] { return readPhotoFile(path, maxBytes, texts); };
    co_return co_await offThread<Bytes>(std::move(work));
}

QStringList PhotoChoice::imageNameFilters() {
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        // Vector and icon formats are no photos.
        if (format == "svg" || format == "svgz" || format == "ico" || format == "cur" || format == "icns") continue;
        patterns.append(QStringLiteral("*.") + QString::fromLatin1(format));
    }
    return {QStringLiteral("Изображения (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')')};
}

QStringList PhotoChoice::jpegAndPngNameFilters() {
    return {QStringLiteral("JPEG и PNG (*.jpg *.jpeg *.png)")};
}

QUrl PhotoChoice::picturesFolder() {
    return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
}

}  // namespace qm
