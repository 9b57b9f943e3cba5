#include "platform/store/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::atomicfile {
namespace {

int readAll(int fd, Bytes& out, std::size_t maxSize) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return -errno;
    if (S_ISDIR(info.st_mode)) return -EISDIR;
    if (!S_ISREG(info.st_mode)) return -EINVAL;
    if (static_cast<std::size_t>(info.st_size) > maxSize) return -EFBIG;
    Bytes data;
    data.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (got == 0) break;
        if (data.size() + static_cast<std::size_t>(got) > maxSize) return -EFBIG;
        data.insert(data.end(), buffer, buffer + got);
    }
    out = std::move(data);
    return 0;
}

int writeAll(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

}  // namespace

int ensureDirectory(const std::filesystem::path& directory, mode_t mode, bool enforceMode) {
    if (directory.empty()) return -EINVAL;
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return -ENOTDIR;
        if (enforceMode && (info.st_mode & 07777) != mode && ::chmod(directory.c_str(), mode) != 0) return -errno;
        return 0;
    }
    if (errno != ENOENT) return -errno;
    const auto parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        if (int status = ensureDirectory(parent, mode, false); status != 0) return status;
    }
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) return -errno;
    // mkdir applies the umask; set the mode exactly.
    if (::chmod(directory.c_str(), mode) != 0) return -errno;
    return 0;
}

int readFile(const std::filesystem::path& file, Bytes& out, std::size_t maxSize) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -errno;
    const int status = readAll(fd, out, maxSize);
    ::close(fd);
    return status;
}

int readFileAt(int directoryFd, const std::string& name, Bytes& out, std::size_t maxSize) {
    const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -errno;
    const int status = readAll(fd, out, maxSize);
    ::close(fd);
    return status;
}

std::string temporaryName(const std::string& name) { return "." + name + ".tmp"; }

int replaceFileAt(int directoryFd, const std::string& name, const Bytes& data, mode_t mode) {
    const std::string temporary = temporaryName(name);
    const int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return -errno;
    int status = 0;
    if (::fchmod(fd, mode) != 0) status = -errno;
    if (status == 0) status = writeAll(fd, data);
    if (status == 0 && ::fsync(fd) != 0) status = -errno;
    if (::close(fd) != 0 && status == 0) status = -errno;
    if (status == 0 && ::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) status = -errno;
    if (status != 0) {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        return status;
    }
    // The rename itself must reach the disk too.
    ::fsync(directoryFd);
    return 0;
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& path, bool isDirectory) {
    fd_ = isDirectory ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        status_ = -errno;
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        status_ = -errno;
        return;
    }
}

ExclusiveLock::~ExclusiveLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qm::atomicfile
