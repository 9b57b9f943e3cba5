#pragma once

// The image that goes with the next support message: checked and re-encoded
// as JPEG at quality 0.85 (its pixel size unchanged, whatever format it came
// in), at most 8,388,608 bytes before and after.

#include <cstddef>
#include <optional>
#include <string_view>

#include <QImage>

#include "platform/core/bytes.hpp"

namespace qm::SupportAttachment {

// Inclusive: 8 MiB passes, one byte more is refused.
inline constexpr std::size_t limit = 8'388'608;
inline constexpr int jpegQuality = 85;

inline constexpr std::string_view tooLargeText = "Выберите изображение до 8 МБ";
inline constexpr std::string_view unreadableText = "Не удалось открыть скриншот";
inline constexpr std::string_view jpegTooLargeText = "Выберите изображение поменьше";
inline constexpr std::string_view clipboardText = "Скопируйте изображение или скриншот, затем вставьте его сюда";

// The JPEG of `input`. Throws OstaError::message with tooLargeText (input
// over the limit, refused before decoding), unreadableText (no image, or no
// JPEG could be written) or jpegTooLargeText (the JPEG over the limit). Runs
// on the caller's thread.
Bytes prepare(const Bytes& input);

// `image` as JPEG at quality 0.85; none for a null image or a failed write.
std::optional<Bytes> encodeJpeg(const QImage& image);

}  // namespace qm::SupportAttachment
