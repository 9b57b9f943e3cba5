/*
 * Reads a file into memory under a byte limit. The path is checked first, then the opened
 * descriptor, and the read loop enforces the limit once more on the bytes that really arrive,
 * whatever size was reported.
 */
#include "app/shell/photo_file_reader.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/osta_error.hpp"

namespace qm {

namespace {

// Takes errno as a value, so building the name cannot change it before it is compared.
[[noreturn]] void failRead(int error, const std::filesystem::path& path) {
    const std::string name = "«" + path.filename().string() + "»";
    if (error == EACCES || error == EPERM) throw OstaError::message("Нет доступа к файлу " + name);
    if (error == ENOENT || error == ENOTDIR) throw OstaError::message("Файл " + name + " не найден");
    throw OstaError::message("Не удалось прочитать файл " + name);
}

// Closes the descriptor on every way out of the read, the throws included.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Bytes readPhotoFile(const std::filesystem::path& path, std::size_t maxBytes, const PhotoFileTexts& texts) {
    // A device or FIFO is refused before it is opened at all.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) failRead(errno, path);
    if (!S_ISREG(before.st_mode)) throw OstaError::message(texts.notAPhoto);
    if (static_cast<std::uint64_t>(before.st_size) > maxBytes) throw OstaError::message(texts.tooLarge);

    // The entry may have been replaced meanwhile: the open file is checked again.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) failRead(errno, path);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) failRead(errno, path);
    if (!S_ISREG(opened.st_mode)) throw OstaError::message(texts.notAPhoto);
    if (static_cast<std::uint64_t>(opened.st_size) > maxBytes) throw OstaError::message(texts.tooLarge);

    Bytes data(static_cast<std::size_t>(opened.st_size));
    std::size_t filled = 0;
    for (;;) {
        // Room for one byte past the limit tells a grown file from a full one.
        const std::size_t room = maxBytes + 1 - filled;
        // With a limit of 1000 and a 100-byte file, the buffer grows to 1001 at once; the first
        // read brings 100 bytes and the next returns 0.
        if (data.size() - filled < std::min<std::size_t>(room, 65536)) {
            data.resize(filled + std::min<std::size_t>(room, 65536));
        }
        const ssize_t got = ::read(file.get(), data.data() + filled, std::min(room, data.size() - filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            failRead(errno, path);
        }
        // room is at least 1 here, because a larger filled has already thrown, so 0 means the end
        // of the file.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        // With a limit of 1000, the 1001st byte ends the read here.
        if (filled > maxBytes) throw OstaError::message(texts.tooLarge);
    }
    // Cuts off the spare room, and also fits a file that shrank after fstat.
    data.resize(filled);
    return data;
}

}  // namespace qm
