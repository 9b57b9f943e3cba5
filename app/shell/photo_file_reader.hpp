// Reading a photo file the user chose: regular files only, bounded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/core/bytes.hpp"

namespace qm {

// The caller's own texts for the two refusals (each screen words them its
// own way: "Выберите фото до 40 МБ", "Выберите фотографию до 40 МБ").
struct PhotoFileTexts {
    std::string tooLarge;   // a file over the limit
    std::string notAPhoto;  // a folder, a FIFO, a device, a socket
};

// The whole content of `path` when it names a regular file (a link is
// followed) of at most `maxBytes` bytes. Nothing else is ever opened: the
// kind of entry is checked before opening and again on the open file, which
// is opened without waiting (a FIFO never blocks) and never becomes a
// terminal. The size is checked before reading, and the read stops after
// maxBytes + 1 bytes, so a file that grows meanwhile or lies about its size
// never fills memory. Blocking: call it off the Qt thread (PhotoSources).
//
// Throws OstaError::message: texts.tooLarge, texts.notAPhoto, or for a file
// that cannot be read "Нет доступа к файлу «name»", "Файл «name» не найден",
// "Не удалось прочитать файл «name»".
Bytes readPhotoFile(const std::filesystem::path& path, std::size_t maxBytes, const PhotoFileTexts& texts);

}  // namespace qm
