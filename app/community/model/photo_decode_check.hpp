#pragma once

// Whether a JPEG or PNG decodes whole: its headers may be sound while its
// image data is cut short or damaged, which the decoders of the views and of
// the photo preparation paper over (a JPEG's missing scan data is painted
// grey with no more than a warning).
//
// A JPEG is decoded by libjpeg at an eighth of its size, which still reads
// every coefficient; any warning that data is missing or damaged (premature
// end of a data segment or of the file, a bad Huffman or arithmetic code, a
// lost restart marker, an inconsistent progression) fails it at once.
// Warnings about harmless oddities (extra bytes before a marker, an unknown
// JFIF revision) do not. A PNG is read row by row by libpng through its
// IEND chunk; any error fails it. Nothing is kept but one row at a time, and
// libjpeg's working memory (a progressive JPEG's coefficients) is held to
// 256 MiB.
//
// Thread-safe and silent: nothing is logged or printed. Runs on the caller's
// thread, which should not be the Qt thread.

#include <cstddef>
#include <cstdint>

#include "platform/core/bytes.hpp"

namespace qm {

class PhotoDecodeCheck {
public:
    static constexpr std::size_t jpegWorkingMemory = 256 * 1024 * 1024;

    static bool jpegDecodes(const std::uint8_t* data, std::size_t size);
    static bool pngDecodes(const std::uint8_t* data, std::size_t size);
    // By the leading bytes: a JPEG or PNG that decodes whole. Anything else
    // fails.
    static bool decodes(const Bytes& bytes);
};

}  // namespace qm
