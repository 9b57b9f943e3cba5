#include "app/community/model/photo_decode_check.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h, which it needs: the codes of libjpeg's messages.
#include <jerror.h>
#include <png.h>

// libjpeg and libpng report failures by longjmp: the functions that call them
// hold nothing with a destructor between their setjmp and the calls.

namespace qm {
namespace {

// --- JPEG ---

struct JpegErrors {
    jpeg_error_mgr manager;  // first, so libjpeg's pointer to it is ours too
    std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

// The warnings that say image data is missing or damaged; libjpeg decodes
// on after each of them, filling in what it could not read.
bool isDamage(int code) {
    switch (code) {
        case JWRN_HIT_MARKER:
        case JWRN_JPEG_EOF:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        default:
            return false;
    }
}

void jpegMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace lines, not warnings
    if (isDamage(info->err->msg_code)) jpegFail(info);
    ++info->err->num_warnings;
}

void jpegSilent(j_common_ptr) {}

// --- PNG ---

struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

void pngRead(png_structp png, png_bytep out, size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->offset) png_error(png, "cut short");
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Frees libpng's structures however the reading ends.
struct PngReader {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

// Reads every row, one at a time into `row` (sized from the header, whose
// limits keep a row under 8 MiB), then the chunks up to IEND.
bool readPng(png_structp png, png_infop info, PngSource* source, std::vector<png_byte>* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, source, pngRead);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowSize = png_get_rowbytes(png, info);
    if (rowSize == 0) return false;
    row->resize(rowSize);
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row->data(), nullptr);
    }
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

bool PhotoDecodeCheck::jpegDecodes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return false;
    // Zeroed, so that a failure before libjpeg set it up frees nothing.
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFail;
    errors.manager.emit_message = jpegMessage;
    errors.manager.output_message = jpegSilent;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(jpegWorkingMemory);
    // Reaching the data's end inserts an end marker with a JPEG_EOF warning.
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) jpegFail(reinterpret_cast<j_common_ptr>(&info));
    // An eighth of the size decodes every coefficient with the least work.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    info.do_block_smoothing = FALSE;
    jpeg_start_decompress(&info);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
    // Reads what follows the last row: the remaining scans and the end marker.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool PhotoDecodeCheck::pngDecodes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return false;
    // Both outlive readPng's frame, which a failure leaves by longjmp.
    PngReader reader;
    std::vector<png_byte> row;
    if (!reader.info) return false;
    PngSource source{data, size, 0};
    try {
        return readPng(reader.png, reader.info, &source, &row);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool PhotoDecodeCheck::decodes(const Bytes& bytes) {
    static constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const std::uint8_t* d = bytes.data();
    const std::size_t n = bytes.size();
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return jpegDecodes(d, n);
    if (n >= 8 && std::memcmp(d, pngSignature, 8) == 0) return pngDecodes(d, n);
    return false;
}

}  // namespace qm
