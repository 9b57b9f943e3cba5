#pragma once

// Photos made at test time: real JPEG and PNG files from Qt's encoders, and
// the pieces to damage or extend them.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>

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

}  // namespace qm::test
