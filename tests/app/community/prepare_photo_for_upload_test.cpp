#include <gtest/gtest.h>

#include <QImageReader>

#include "app/community/model/prepare_photo_for_upload.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

QImage decode(const Bytes& bytes) {
    return QImage::fromData(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

// A JPEG with extra segments right after its start marker.
Bytes withSegments(Bytes jpeg, const std::vector<Bytes>& segments) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

Bytes segment(std::uint8_t marker, const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    Bytes out = {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// EXIF with one entry: the orientation.
Bytes exifOrientation(std::uint16_t orientation) {
    Bytes p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    p.push_back(static_cast<std::uint8_t>(orientation));
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 0});
    return segment(0xE1, p);
}

// The marker codes of a JPEG's header, up to its first scan.
std::vector<std::uint8_t> markers(const Bytes& jpeg) {
    std::vector<std::uint8_t> out;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t m = jpeg[i + 1];
        out.push_back(m);
        if (m == 0xDA) break;
        i += 2 + ((std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3]);
    }
    return out;
}

void expectFailure(const Bytes& input, std::string_view text) {
    try {
        preparePhotoForUpload(input);
        ADD_FAILURE() << "prepared";
    } catch (const Error& error) {
        EXPECT_TRUE(OstaError::isMessage(error));
        EXPECT_EQ(error.text(), text);
    }
}

TEST(PreparePhotoForUploadTest, TheLongerSideIsBroughtToSixteenHundredAndNeverEnlarged) {
    struct Case {
        QSize in;
        QSize out;
    };
    for (const auto& c : {Case{{4000, 3000}, {1600, 1200}}, Case{{3000, 4000}, {1200, 1600}},
                          Case{{1000, 800}, {1000, 800}}, Case{{1601, 10}, {1600, 10}}}) {
        SCOPED_TRACE(c.in.width());
        const QImage out = decode(preparePhotoForUpload(test::jpegOf(c.in.width(), c.in.height())));
        EXPECT_EQ(out.size(), c.out);
    }
    // A PNG becomes a JPEG.
    const Bytes png = test::encodeImage(test::twoColourImage(50, 40), "png");
    const Bytes out = preparePhotoForUpload(png);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);
}

TEST(PreparePhotoForUploadTest, TheOrientationIsAppliedAndNoMetadataIsKept) {
    // Stored 40 x 20, red left and blue right, shown turned a quarter clockwise.
    const Bytes comment = segment(0xFE, toBytes("taken at home, 55.75N 37.61E"));
    const Bytes input = withSegments(test::jpegOf(40, 20), {exifOrientation(6), comment});
    ASSERT_EQ(decode(input).text("Description").isEmpty(), false);  // Qt reads the comment
    const Bytes output = preparePhotoForUpload(input);
    const QImage out = decode(output);
    ASSERT_EQ(out.size(), QSize(20, 40));
    EXPECT_GT(qRed(out.pixel(10, 5)), 200);
    EXPECT_GT(qBlue(out.pixel(10, 35)), 200);
    for (const auto m : markers(output)) {
        EXPECT_NE(m, 0xE1) << "EXIF";
        EXPECT_NE(m, 0xFE) << "comment";
        EXPECT_NE(m, 0xE2) << "colour profile";
    }
}

TEST(PreparePhotoForUploadTest, InputIsCappedAtFortyMillionBytesAndMustBeAWholeImage) {
    const Bytes jpeg = test::jpegOf(64, 48);
    EXPECT_EQ(decode(preparePhotoForUpload(test::paddedTo(jpeg, preparePhotoInputLimit))).size(), QSize(64, 48));
    expectFailure(test::paddedTo(jpeg, preparePhotoInputLimit + 1), photoOpenFailedText);

    Bytes truncated = jpeg;
    truncated.resize(jpeg.size() / 2);
    const Bytes heic = toBytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24));
    for (const Bytes& bad : {truncated, toBytes("not a photo at all"), Bytes(), heic}) expectFailure(bad, photoOpenFailedText);
}

// Sound headers over image data that is cut short or damaged: Qt's JPEG reader
// would fill the missing part grey and the photo would be published so.
TEST(PreparePhotoForUploadTest, ImageDataCutShortOrDamagedIsRefused) {
    const Bytes shortScan = test::jpegWithShortScan(test::jpegOf(1200, 900));
    ASSERT_FALSE(decode(shortScan).isNull());  // what Qt makes of it
    expectFailure(shortScan, photoOpenFailedText);
    expectFailure(test::pngWithDamagedData(test::encodeImage(test::twoColourImage(50, 40), "png")), photoOpenFailedText);
}

TEST(PreparePhotoForUploadTest, ALargePhotoIsDecodedAtItsReducedSize) {
    // With Qt's allocation limit at 16 MiB a whole 4000 x 3000 decode (46 MiB)
    // is refused, so success shows the decode happened at reduced size.
    const Bytes large = test::jpegOf(4000, 3000);
    const int saved = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(16);
    Bytes out;
    EXPECT_NO_THROW(out = preparePhotoForUpload(large));
    QImageReader::setAllocationLimit(saved);
    EXPECT_EQ(decode(out).size(), QSize(1600, 1200));
}

}  // namespace
}  // namespace qm
