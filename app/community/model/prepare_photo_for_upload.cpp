#include "app/community/model/prepare_photo_for_upload.hpp"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "app/community/model/photo_decode_check.hpp"
#include "app/community/model/photo_probe.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

[[noreturn]] void fail(std::string_view text) { throw OstaError::message(std::string(text)); }

// The size to decode at: the longer side brought down to the limit, the
// shorter one in proportion, never enlarged.
QSize reducedSize(QSize size) {
    const int longer = std::max(size.width(), size.height());
    if (longer <= preparedPhotoMaximumSide) return size;
    const double scale = static_cast<double>(preparedPhotoMaximumSide) / longer;
    const auto side = [scale](int length) { return std::max(1, static_cast<int>(std::lround(length * scale))); };
    return size.width() >= size.height() ? QSize(preparedPhotoMaximumSide, side(size.height()))
                                         : QSize(side(size.width()), preparedPhotoMaximumSide);
}

}  // namespace

Bytes preparePhotoForUpload(const Bytes& input) {
    if (input.size() > preparePhotoInputLimit) fail(photoOpenFailedText);
    // Qt's decoders hand back a cut-off JPEG or PNG with its missing part
    // painted grey; such a photo is refused rather than published damaged.
    const PhotoProbe probe = PhotoProbe::of(input);
    if (probe.format != PhotoProbe::Format::none && !probe.complete) fail(photoOpenFailedText);

    // Read in place: the input is neither copied nor modified.
    const QByteArray source = QByteArray::fromRawData(reinterpret_cast<const char*>(input.data()),
                                                      static_cast<qsizetype>(input.size()));
    QBuffer sourceDevice;
    sourceDevice.setData(source);
    if (!sourceDevice.open(QIODevice::ReadOnly)) fail(photoOpenFailedText);
    QImageReader reader(&sourceDevice);
    reader.setAutoTransform(true);
    if (!reader.canRead()) fail(photoOpenFailedText);
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.isEmpty()) fail(photoOpenFailedText);
    // The scaled size applies before the orientation is; the longer side is
    // the same either way.
    reader.setScaledSize(reducedSize(stored));
    QImage decoded = reader.read();
    if (decoded.isNull()) fail(photoOpenFailedText);
    // Complete headers over scan data that is cut short or damaged: Qt's JPEG
    // reader only warns and fills the gap, so the data is decoded once more
    // where the damage is reported. Asked after Qt's read, whose limits have
    // then refused photos too large to decode.
    if (probe.format != PhotoProbe::Format::none && !PhotoDecodeCheck::decodes(input)) fail(photoOpenFailedText);

    // A fresh image over the same pixels carries no text, colour profile or
    // other metadata of the source, so the writer has none to copy.
    const QImage::Format format = decoded.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const QImage pixels = decoded.convertToFormat(format);
    decoded = QImage();
    const QImage bare =
        QImage(pixels.constBits(), pixels.width(), pixels.height(), pixels.bytesPerLine(), pixels.format()).copy();
    if (bare.isNull()) fail(photoPrepareFailedText);

    QByteArray encoded;
    QBuffer target(&encoded);
    if (!target.open(QIODevice::WriteOnly)) fail(photoPrepareFailedText);
    QImageWriter writer(&target, "jpeg");
    writer.setQuality(85);
    if (!writer.write(bare)) fail(photoPrepareFailedText);
    target.close();
    return Bytes(encoded.begin(), encoded.end());
}

}  // namespace qm
