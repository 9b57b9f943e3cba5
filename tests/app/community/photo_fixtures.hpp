#pragma once

// Photos made at test time: real JPEG and PNG files from Qt's encoders, and
// the pieces to damage or extend them (damage under sound headers included).

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>

#include <cstddef>
#include <cstdint>

#include "platform/core/bytes.hpp"

namespace qm::test {

inline Bytes encodeImage(const QImage& image, const char* format, int quality = 90) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return Bytes(out.begin(), out.end());
}

// A photo whose left half is red and right half blue.
inline QImage twoColourImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = x < width / 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255);
    }
    return image;
}

inline Bytes jpegOf(int width, int height) { return encodeImage(twoColourImage(width, height), "jpeg"); }

// A one-bit PNG: cheap at any size, for pixel-count limits.
inline Bytes monoPng(int width, int height) {
    QImage image(width, height, QImage::Format_Mono);
    image.fill(0);
    return encodeImage(image, "png");
}

// A JPEG of exactly `size` bytes: blanks after its end marker.
inline Bytes paddedTo(Bytes photo, std::size_t size) {
    photo.resize(size, ' ');
    return photo;
}

// A JPEG whose every header is sound but whose scan data is cut to its first
// `kept` bytes, right before the end marker: far too short for its size.
inline Bytes jpegWithShortScan(const Bytes& jpeg, std::size_t kept = 16) {
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && !(jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)) {
        i += 2 + ((std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    }
    const std::size_t scan = i + 2 + ((std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan + kept));
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

inline std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose every chunk is sound (the CRCs fit) but whose compressed image
// data is scrambled after its first bytes.
inline Bytes pngWithDamagedData(Bytes png) {
    std::size_t i = 8;
    while (i + 12 <= png.size()) {
        const std::size_t length = (std::size_t(png[i]) << 24) | (std::size_t(png[i + 1]) << 16) |
                                   (std::size_t(png[i + 2]) << 8) | png[i + 3];
        if (png[i + 4] == 'I' && png[i + 5] == 'D' && png[i + 6] == 'A' && png[i + 7] == 'T') {
            for (std::size_t k = 8; k < length; k += 3) png[i + 8 + k] ^= 0x55;
            const std::uint32_t crc = crc32Of(png.data() + i + 4, length + 4);
            for (int b = 0; b < 4; ++b) png[i + 8 + length + b] = static_cast<std::uint8_t>(crc >> (24 - 8 * b));
            break;
        }
        i += 12 + length;
    }
    return png;
}

// A camera's JPEG: `jpeg` with an EXIF block right after its start marker
// that holds the orientation (1 to 8) and a GPS position (latitude 59°57' N,
// longitude 30°19' E).
inline Bytes withExifOrientationAndGPS(const Bytes& jpeg, std::uint16_t orientation) {
    // Little-endian TIFF: IFD0 (orientation, GPS pointer) at 8, the GPS IFD at 38.
    Bytes tiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0,
                  2, 0,
                  0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
                  0x25, 0x88, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,
                  0, 0, 0, 0,
                  4, 0,
                  0x01, 0, 2, 0, 2, 0, 0, 0, 'N', 0, 0, 0,
                  0x02, 0, 5, 0, 3, 0, 0, 0, 92, 0, 0, 0,
                  0x03, 0, 2, 0, 2, 0, 0, 0, 'E', 0, 0, 0,
                  0x04, 0, 5, 0, 3, 0, 0, 0, 116, 0, 0, 0,
                  0, 0, 0, 0};
    // The rationals: 59/1 57/1 0/1 and 30/1 19/1 0/1.
    for (std::uint8_t value : {59, 57, 0, 30, 19, 0}) tiff.insert(tiff.end(), {value, 0, 0, 0, 1, 0, 0, 0});
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    const std::size_t length = payload.size() + 2;
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

}  // namespace qm::test
