#include "app/support/support_attachment.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include "platform/core/osta_error.hpp"

namespace qm::SupportAttachment {

std::optional<Bytes> encodeJpeg(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality);
    // A picture with transparency is laid on white, as a JPEG has none.
    QImage opaque = image;
    if (image.hasAlphaChannel()) {
        opaque = QImage(image.size(), QImage::Format_RGB32);
        opaque.fill(Qt::white);
        QPainter(&opaque).drawImage(0, 0, image);
    }
    if (!writer.write(opaque)) return std::nullopt;
    return Bytes(jpeg.begin(), jpeg.end());
}

Bytes prepare(const Bytes& input) {
    if (input.size() > limit) throw OstaError::message(std::string(tooLargeText));
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(input.data()), qsizetype(input.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Qt's allocation limit stays: a small PNG of enormous size is refused
    // as unreadable instead of taking the machine's memory.
    const QImage image = reader.read();
    auto jpeg = encodeJpeg(image);
    if (!jpeg) throw OstaError::message(std::string(unreadableText));
    if (jpeg->size() > limit) throw OstaError::message(std::string(jpegTooLargeText));
    return std::move(*jpeg);
}

}  // namespace qm::SupportAttachment
