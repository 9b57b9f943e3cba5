#pragma once

// What the photo cache may keep. PhotoProbe::of reads the bytes' headers
// alone; isAcceptable() then also decodes the photo at a reduced size
// (PhotoDecodeCheck), so that sound headers over damaged data are refused.
//
// Recognised by their leading bytes are JPEG and PNG; anything else (HEIC,
// GIF, WebP, text) is no photo here. A JPEG is complete when its EOI marker
// follows the last scan, a PNG when its IEND chunk is there; bytes after that
// end are ignored. Width and height come from the JPEG frame header or the
// PNG IHDR chunk.

#include <cstddef>
#include <cstdint>

#include "platform/core/bytes.hpp"

namespace qm {

struct PhotoProbe {
    enum class Format { none, jpeg, png };

    Format format = Format::none;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool complete = false;

    static PhotoProbe of(const std::uint8_t* data, std::size_t size);
    static PhotoProbe of(const Bytes& bytes) { return of(bytes.data(), bytes.size()); }

    static constexpr std::size_t maximumBytes = 8'388'608;
    static constexpr std::uint64_t maximumPixels = 16'000'000;

    // The cache's image test: 1 to 8,388,608 bytes, a recognised format,
    // complete, width and height above 0, at most 16,000,000 pixels
    // (16,000,000 / height >= width, in integers), and, tested last, image
    // data that decodes whole.
    static bool isAcceptable(const Bytes& bytes);
};

}  // namespace qm
