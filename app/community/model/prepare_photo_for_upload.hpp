#pragma once

// The JPEG a picked photo becomes before it is published or set as an
// avatar: the photo's orientation applied, the longer side at most 1,600
// pixels (never enlarged), quality 0.85, and none of the source's metadata
// (no EXIF, no comments, no text).
//
// Inputs over 40,000,000 bytes are refused before anything is read. The
// photo is decoded straight at its reduced size, so a 48-megapixel camera
// photo never exists in memory at full size.
//
// Throws OstaError::message("Не удалось открыть фотографию") for input that
// is too large or holds no readable image (a JPEG or PNG whose image data is
// cut short or damaged included), and OstaError::message("Не
// удалось подготовить фото") when the JPEG cannot be written. Runs on the
// caller's thread; needs no application object.

#include <cstddef>
#include <string_view>

#include "platform/core/bytes.hpp"

namespace qm {

inline constexpr std::size_t preparePhotoInputLimit = 40'000'000;
inline constexpr int preparedPhotoMaximumSide = 1600;
inline constexpr std::string_view photoOpenFailedText = "Не удалось открыть фотографию";
inline constexpr std::string_view photoPrepareFailedText = "Не удалось подготовить фото";

Bytes preparePhotoForUpload(const Bytes& input);

}  // namespace qm
