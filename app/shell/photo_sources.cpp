#include "app/shell/photo_sources.hpp"

#include <algorithm>

#include <QImageReader>
#include <QRunnable>
#include <QStandardPaths>
#include <QThreadPool>

#include "app/core/qt_executor.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {

PhotoSources::PhotoSources(int threads, QObject* parent) : QObject(parent), pool_(std::make_unique<QThreadPool>()) {
    pool_->setMaxThreadCount(std::max(1, threads));
}

PhotoSources::~PhotoSources() {
    // A read under way ends first; its answer goes nowhere if no one waits.
    pool_->waitForDone();
}

namespace {

// A job crosses to a pool thread under Qt's locks, which ThreadSanitizer does
// not see: it is marked as handed over once it is whole, and as taken over
// (by its own address, which the pool thread has without reading anything
// the Qt thread wrote) before it runs.
class HandedJob final : public QRunnable {
public:
    explicit HandedJob(std::function<void()> job) : job_(std::move(job)) {}
    void run() override {
        qt_executor_detail::markTakenOver(this);
        job_();
    }

private:
    std::function<void()> job_;
};

}  // namespace

void PhotoSources::submit(std::function<void()> job) {
    auto* handed = new HandedJob(std::move(job));
    qt_executor_detail::markHandedOver(handed);
    pool_->start(handed);  // the pool deletes it once it has run
}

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
