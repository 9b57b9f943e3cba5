#pragma once

// Small file primitives shared by the stores. Every function answers 0 (or a
// descriptor) or a negative errno value and never throws (except for memory).
//
// Nothing here blocks on what it finds at a name: files are opened without
// waiting (a FIFO or device where a file should be is refused with -EINVAL,
// never waited on) and links are never followed at a file's name. Paths must
// be absolute (-EINVAL otherwise): an empty place never becomes the current
// folder.

#include <cstddef>
#include <filesystem>
#include <sys/types.h>

#include "platform/core/bytes.hpp"

namespace qm::atomicfile {

// Creates the directory and any missing parents, each new one with `mode`.
// The final directory, new or existing, must belong to this process's user
// (-EPERM otherwise); it is set to `mode` when `enforceMode` is true, and
// otherwise only loses any write permission of group and others. Parents
// that exist are left as they are.
int ensureDirectory(const std::filesystem::path& directory, mode_t mode, bool enforceMode);

// Opens a store's folder for its entries: a descriptor, or -ENOTDIR, -ENOENT,
// ..., or -EPERM for a folder of another user or one that group or others may
// write to (entries there could have been planted). The caller closes it.
int openPrivateDirectory(const std::filesystem::path& directory);

// Reads a whole regular file of at most `maxSize` bytes (-EFBIG when larger,
// -EISDIR for a directory, -EINVAL for any other kind of entry, -ELOOP for a
// link).
int readFile(const std::filesystem::path& file, Bytes& out, std::size_t maxSize);
// The same, for the entry `name` of an open directory.
int readFileAt(int directoryFd, const std::string& name, Bytes& out, std::size_t maxSize);

// Replaces the entry `name` of the open directory with `data`, atomically: the
// bytes go to the temporary entry "." + name + ".tmp", which is flushed to disk
// and then renamed over `name`; the directory is flushed last. Readers see the
// old content or the new one, never a mix. Whatever is found at the temporary
// name (a file torn by a crash, a link, a FIFO, an empty folder) is removed
// first and the entry is created afresh; when that name cannot be freed (a
// folder with entries) or another writer holds it, a temporary name of its
// own is used instead, so no leftover ever blocks a write. Callers hold an
// exclusive lock for the directory or file so that writers take turns.
int replaceFileAt(int directoryFd, const std::string& name, const Bytes& data, mode_t mode);

// The name of the temporary entry that replaceFileAt writes first.
std::string temporaryName(const std::string& name);

// An exclusive flock on an open file or directory, released when it goes.
class ExclusiveLock {
public:
    // Opens `path` (a directory, or a lock file made with mode 0600) and locks it,
    // waiting for other holders. `status()` tells whether it worked. A link, FIFO
    // or other entry that is no regular file at a lock file's name is removed and
    // the lock file made afresh (no one can hold a lock through such an entry).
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
