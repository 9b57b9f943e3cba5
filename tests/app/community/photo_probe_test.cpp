/*
 * Checks photo bytes at two levels: a probe that reads format, size and completeness from the
 * headers, and a decode check that must read the image data to its end. The tests make JPEG, PNG
 * and GIF bytes in memory, cut, pad or damage them, and compare the probe, the decode check and
 * the final acceptance for each case. Acceptance is the strictest answer: it needs sound headers,
 * image data that decodes whole, and a size within the pixel and byte limits.
 */
#include <gtest/gtest.h>

#include "app/community/model/photo_decode_check.hpp"
#include "app/community/model/photo_probe.hpp"
#include "tests/app/community/photo_fixtures.hpp"

namespace qm {
namespace {

TEST(PhotoProbeTest, ReadsSizeAndCompletenessFromHeadersAlone) {
    const Bytes jpeg = test::jpegOf(321, 123);
    const Bytes png = test::encodeImage(test::twoColourImage(77, 55), "png");
    const Bytes progressive = [] {
        QByteArray out;
        QBuffer buffer(&out);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        writer.write(test::twoColourImage(90, 60));
        return Bytes(out.begin(), out.end());
    }();
    // Takes the bytes by value, so the source stays whole for later cases. `drop` must not exceed
    // the size: the subtraction is unsigned and would wrap.
    const auto cut = [](Bytes b, std::size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        PhotoProbe::Format format;
        std::uint32_t width, height;
        bool complete;
    };
    // Two bytes are the JPEG end marker, and 12 are the whole IEND chunk of a PNG: length, type
    // and checksum at four bytes each, with no data. The HEIC literal is split after `\x18`
    // because the `f` of `ftyp` would otherwise be read as another hex digit, and its length of 24
    // is given because it contains NULs.
    const Case cases[] = {
        {"JPEG", jpeg, PhotoProbe::Format::jpeg, 321, 123, true},
        {"JPEG padded after its end", test::paddedTo(jpeg, jpeg.size() + 100), PhotoProbe::Format::jpeg, 321, 123, true},
        {"progressive JPEG", progressive, PhotoProbe::Format::jpeg, 90, 60, true},
        {"JPEG without its end marker", cut(jpeg, 2), PhotoProbe::Format::jpeg, 321, 123, false},
        {"JPEG cut in its scan", cut(jpeg, jpeg.size() / 3), PhotoProbe::Format::jpeg, 321, 123, false},
        {"JPEG cut in its header", Bytes(jpeg.begin(), jpeg.begin() + 30), PhotoProbe::Format::jpeg, 0, 0, false},
        {"PNG", png, PhotoProbe::Format::png, 77, 55, true},
        {"PNG without IEND", cut(png, 12), PhotoProbe::Format::png, 77, 55, false},
        {"GIF", test::encodeImage(test::twoColourImage(8, 8), "gif"), PhotoProbe::Format::none, 0, 0, false},
        {"HEIC", toBytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)), PhotoProbe::Format::none, 0, 0, false},
        {"empty", Bytes(), PhotoProbe::Format::none, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto probe = PhotoProbe::of(c.bytes);
        EXPECT_EQ(probe.format, c.format);
        // Rows that expect neither completeness nor a width, such as the JPEG cut in its header,
        // leave the reported size unchecked.
        if (c.complete || c.width) {
            EXPECT_EQ(probe.width, c.width);
            EXPECT_EQ(probe.height, c.height);
        }
        EXPECT_EQ(probe.complete, c.complete);
        EXPECT_EQ(PhotoProbe::isAcceptable(c.bytes), c.complete);
    }
}

// Headers alone do not make a photo: image data cut short or damaged under
// sound headers is refused, while photos the decoders read whole pass.
TEST(PhotoProbeTest, OnlyImageDataThatDecodesWholeIsAcceptable) {
    const Bytes jpeg = test::jpegOf(800, 600);
    const Bytes png = test::encodeImage(test::twoColourImage(77, 55), "png");
    const Bytes grey = test::encodeImage(test::twoColourImage(64, 48).convertToFormat(QImage::Format_Grayscale8), "jpeg");
    struct Case {
        const char* name;
        Bytes bytes;
        bool acceptable;
    };
    const Case cases[] = {
        {"JPEG", jpeg, true},
        {"grey JPEG", grey, true},
        {"PNG with alpha", test::encodeImage(test::twoColourImage(40, 30).convertToFormat(QImage::Format_ARGB32), "png"),
         true},
        {"JPEG with its scan cut short", test::jpegWithShortScan(jpeg), false},
        {"PNG with damaged image data", test::pngWithDamagedData(png), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Completeness holds for the damaged rows too, so their refusal below can only come from
        // the image data.
        EXPECT_TRUE(PhotoProbe::of(c.bytes).complete);
        EXPECT_EQ(PhotoProbe::isAcceptable(c.bytes), c.acceptable);
        EXPECT_EQ(PhotoDecodeCheck::decodes(c.bytes), c.acceptable);
    }
    EXPECT_FALSE(PhotoDecodeCheck::decodes(test::encodeImage(test::twoColourImage(8, 8), "gif")));
}

TEST(PhotoProbeTest, AcceptsAtMostSixteenMillionPixelsAndEightMebibytes) {
    // 4000 x 4000 is 16,000,000 pixels, exactly the limit; one more column makes 16,004,000.
    EXPECT_TRUE(PhotoProbe::isAcceptable(test::monoPng(4000, 4000)));
    EXPECT_FALSE(PhotoProbe::isAcceptable(test::monoPng(4001, 4000)));
    const Bytes jpeg = test::jpegOf(10, 10);
    // Padding after the end marker counts towards the bytes, while the 10 x 10 picture stays far
    // below the pixel limit, so only the byte limit decides here.
    EXPECT_TRUE(PhotoProbe::isAcceptable(test::paddedTo(jpeg, PhotoProbe::maximumBytes)));
    EXPECT_FALSE(PhotoProbe::isAcceptable(test::paddedTo(jpeg, PhotoProbe::maximumBytes + 1)));
}

}  // namespace
}  // namespace qm
