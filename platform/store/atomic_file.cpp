#include "platform/store/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qm::atomicfile {
namespace {

// Flags for opening an entry found at a name: no waiting for a FIFO's other
// end, no terminal taken as the controlling one, no link followed.
constexpr int openFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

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

// Creates the missing directories of `directory` with `mode`, leaving those
// that exist alone.
int makeDirectories(const std::filesystem::path& directory, mode_t mode) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : -ENOTDIR;
    if (errno != ENOENT) return -errno;
    const auto parent = directory.parent_path();
    if (!parent.empty() && parent != directory) {
        if (int status = makeDirectories(parent, mode); status != 0) return status;
    }
    if (::mkdir(directory.c_str(), mode) != 0) return errno == EEXIST ? 0 : -errno;
    // mkdir applies the umask; set the mode exactly.
    if (::chmod(directory.c_str(), mode) != 0) return -errno;
    return 0;
}

// Removes whatever is at `name` so that it can be created afresh: any entry
// but a folder, or an empty folder.
void removeEntryAt(int directoryFd, const char* name) {
    if (::unlinkat(directoryFd, name, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
        ::unlinkat(directoryFd, name, AT_REMOVEDIR);
    }
}

// Creates a fresh temporary entry for `name`; its name goes to `temporary`.
int createTemporaryAt(int directoryFd, const std::string& name, mode_t mode, std::string& temporary) {
    temporary = temporaryName(name);
    removeEntryAt(directoryFd, temporary.c_str());
    int fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | openFlags, mode);
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
    // The fixed name stays taken: a name of this write's own.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        fd = ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | openFlags, mode);
        if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
    }
    return -EEXIST;
}

}  // namespace

int ensureDirectory(const std::filesystem::path& directory, mode_t mode, bool enforceMode) {
    // A place that could not be found (no home) is empty, and must not turn
    // into the current folder.
    if (!directory.is_absolute()) return -EINVAL;
    if (int status = makeDirectories(directory, mode); status != 0) return status;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) return -errno;
    if (!S_ISDIR(info.st_mode)) return -ENOTDIR;
    // A folder someone else made (say, in a shared temporary folder) is not
    // ours to keep secrets or settings in, whatever its mode.
    if (info.st_uid != ::geteuid()) return -EPERM;
    const mode_t current = info.st_mode & 07777;
    const mode_t wanted = enforceMode ? mode : (current & ~mode_t{022});
    if (current != wanted && ::chmod(directory.c_str(), wanted) != 0) return -errno;
    return 0;
}

int openPrivateDirectory(const std::filesystem::path& directory) {
    if (!directory.is_absolute()) return -EINVAL;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat info {};
    int status = 0;
    if (::fstat(fd, &info) != 0) {
        status = -errno;
    } else if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        status = -EPERM;
    }
    if (status != 0) {
        ::close(fd);
        return status;
    }
    return fd;
}

int readFile(const std::filesystem::path& file, Bytes& out, std::size_t maxSize) {
    if (!file.is_absolute()) return -EINVAL;
    const int fd = ::open(file.c_str(), O_RDONLY | openFlags);
    if (fd < 0) return -errno;
    const int status = readAll(fd, out, maxSize);
    ::close(fd);
    return status;
}

int readFileAt(int directoryFd, const std::string& name, Bytes& out, std::size_t maxSize) {
    const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | openFlags);
    if (fd < 0) return -errno;
    const int status = readAll(fd, out, maxSize);
    ::close(fd);
    return status;
}

std::string temporaryName(const std::string& name) { return "." + name + ".tmp"; }

int replaceFileAt(int directoryFd, const std::string& name, const Bytes& data, mode_t mode) {
    std::string temporary;
    const int fd = createTemporaryAt(directoryFd, name, mode, temporary);
    if (fd < 0) return fd;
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
    if (isDirectory) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            status_ = -errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            status_ = -errno;
            return;
        }
        return;
    }
    // A lock file is made once and then shared by every process. What holds
    // its name must be the very file that was locked: an entry that is no
    // regular file is replaced, and a lock taken on a file whose name was
    // meanwhile given to another is taken again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | openFlags, 0600);
        if (fd_ < 0 && errno != ELOOP && errno != ENXIO && errno != EISDIR) {
            status_ = -errno;
            return;
        }
        struct stat opened {};
        if (fd_ < 0 || ::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            removeEntryAt(AT_FDCWD, path.c_str());
            continue;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            status_ = -errno;
            return;
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    status_ = -EAGAIN;
}

ExclusiveLock::~ExclusiveLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qm::atomicfile
