#pragma once

// Small file primitives shared by the stores. Every function answers 0 or a
// negative errno value and never throws (except for memory).

#include <cstddef>
#include <filesystem>
#include <sys/types.h>

#include "platform/core/bytes.hpp"

namespace qm::atomicfile {

// Creates the directory and any missing parents, each new one with `mode`.
// An existing final directory is set to `mode` when `enforceMode` is true.
int ensureDirectory(const std::filesystem::path& directory, mode_t mode, bool enforceMode);

// Reads a whole regular file of at most `maxSize` bytes (-EFBIG when larger).
int readFile(const std::filesystem::path& file, Bytes& out, std::size_t maxSize);
// The same, for the entry `name` of an open directory.
int readFileAt(int directoryFd, const std::string& name, Bytes& out, std::size_t maxSize);

// Replaces the entry `name` of the open directory with `data`, atomically: the
// bytes go to the temporary entry "." + name + ".tmp", which is flushed to disk
// and then renamed over `name`; the directory is flushed last. Readers see the
// old content or the new one, never a mix; a crash leaves at most the
// temporary entry, which nothing reads and the next write truncates. Callers
// hold an exclusive lock for the directory or file, as the temporary name is
// fixed.
int replaceFileAt(int directoryFd, const std::string& name, const Bytes& data, mode_t mode);

// The name of the temporary entry that replaceFileAt writes first.
std::string temporaryName(const std::string& name);

// An exclusive flock on an open file or directory, released when it goes.
class ExclusiveLock {
public:
    // Opens `path` (a directory, or a lock file made with mode 0600) and locks it,
    // waiting for other holders. `status()` tells whether it worked.
    explicit ExclusiveLock(const std::filesystem::path& path, bool isDirectory);
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    int status() const noexcept { return status_; }
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
    int status_ = 0;
};

}  // namespace qm::atomicfile
