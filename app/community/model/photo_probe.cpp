/*
 * Walks the marker segments of a JPEG or the chunks of a PNG to find the picture's size and
 * whether its end is reached, without decoding pixels. PhotoProbe::of picks the walker by
 * signature. Where the structure breaks, a walker returns what it has gathered so far with
 * complete still false, so a set format or size alone does not mean a whole file. isAcceptable
 * runs these cheap tests first and leaves the costly PhotoDecodeCheck for last.
 */
#include "app/community/model/photo_probe.hpp"

#include <cstring>

#include "app/community/model/photo_decode_check.hpp"

namespace qm {
namespace {

std::uint32_t bigEndian16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
// Neither helper checks bounds; the callers do so first. The casts keep a first byte of 0x80 or
// more from being shifted into the sign bit of an int.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Start-of-frame markers carry the image size: C0-CF except DHT (C4), JPG
// (C8) and DAC (CC).
bool isFrameMarker(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
// Markers without a length field: TEM, RST0-7, SOI, EOI.
bool isStandalone(std::uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD9); }

PhotoProbe probeJPEG(const std::uint8_t* d, std::size_t n) {
    PhotoProbe probe;
    probe.format = PhotoProbe::Format::jpeg;
    bool haveFrame = false;
    std::size_t i = 2;  // after SOI
    while (i < n) {
        // A marker: one or more 0xFF, then its code.
        if (d[i] != 0xFF) return probe;
        while (i < n && d[i] == 0xFF) ++i;
        if (i >= n) return probe;
        const std::uint8_t marker = d[i++];
        if (marker == 0xD9) {
            // An end marker before any frame header leaves the photo incomplete.
            probe.complete = haveFrame;
            return probe;
        }
        if (isStandalone(marker)) continue;
        if (i + 2 > n) return probe;
        const std::size_t length = bigEndian16(d + i);
        // The length counts its own two bytes, so a smaller value is malformed.
        if (length < 2 || i + length > n) return probe;
        if (isFrameMarker(marker) && !haveFrame) {
            // Length (2), precision (1), height (2) and width (2) make the 7 bytes that the reads
            // below need.
            if (length < 7) return probe;
            probe.height = bigEndian16(d + i + 3);
            probe.width = bigEndian16(d + i + 5);
            haveFrame = true;
        }
        i += length;
        if (marker == 0xDA) {
            // Entropy-coded data: it ends at the first marker that is neither
            // a stuffed 0xFF00 nor a restart marker.
            while (i + 1 < n) {
                // On a run of 0xFF the scan moves one byte at a time, so the last one is judged
                // with the code after it. The break leaves i on that 0xFF, where the outer loop
                // expects a marker, perhaps of another scan.
                if (d[i] == 0xFF && d[i + 1] != 0x00 && !(d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7) && d[i + 1] != 0xFF) break;
                ++i;
            }
            if (i + 1 >= n) return probe;
        }
    }
    return probe;
}

PhotoProbe probePNG(const std::uint8_t* d, std::size_t n) {
    PhotoProbe probe;
    probe.format = PhotoProbe::Format::png;
    std::size_t i = 8;
    bool first = true;
    while (i + 12 <= n) {
        // 64 bits keep the sum below from wrapping where size_t has 32. The 12 is length, type and
        // CRC, 4 bytes each; the CRC is not verified here.
        const std::uint64_t length = bigEndian32(d + i);
        if (length > 0x7FFFFFFFu || i + 12 + length > n) return probe;
        const std::uint8_t* type = d + i + 4;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return probe;
            probe.width = bigEndian32(d + i + 8);
            probe.height = bigEndian32(d + i + 12);
            first = false;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            probe.complete = true;
            return probe;
        }
        i += 12 + static_cast<std::size_t>(length);
    }
    return probe;
}

}  // namespace

PhotoProbe PhotoProbe::of(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return probeJPEG(data, size);
    if (size >= 8 && std::memcmp(data, pngSignature, 8) == 0) return probePNG(data, size);
    return PhotoProbe{};
}

bool PhotoProbe::isAcceptable(const Bytes& bytes) {
    if (bytes.empty() || bytes.size() > maximumBytes) return false;
    const PhotoProbe probe = of(bytes);
    if (probe.format == Format::none || !probe.complete) return false;
    if (probe.width == 0 || probe.height == 0) return false;
    // Dividing avoids an overflowing product and needs the zero test above. At height 4000 the
    // quotient is 4000: width 4000 passes, 4001 fails.
    if (maximumPixels / probe.height < probe.width) return false;
    return PhotoDecodeCheck::decodes(bytes);
}

}  // namespace qm
