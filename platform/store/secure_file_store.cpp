#include "platform/store/secure_file_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/core/process_identity.hpp"
#include "platform/store/atomic_file.hpp"

namespace qm {
namespace {

constexpr mode_t directoryMode = 0700;
constexpr mode_t itemMode = 0600;

bool validKey(const SecureItemKey& key) {
    return !key.accessGroup.empty() && !key.service.empty() && !key.account.empty();
}

std::string itemFileName(const SecureItemKey& key) {
    return SecureFileStore::escapeName(key.service) + "@" + SecureFileStore::escapeName(key.account);
}

// A store folder opened for reading, when it is private to this user.
class DirectoryFd {
public:
    explicit DirectoryFd(const std::filesystem::path& path) {
        const int opened = atomicfile::openPrivateDirectory(path);
        fd_ = opened >= 0 ? opened : -1;
        status_ = opened >= 0 ? 0 : opened;
    }
    ~DirectoryFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    DirectoryFd(const DirectoryFd&) = delete;
    DirectoryFd& operator=(const DirectoryFd&) = delete;
    int fd() const { return fd_; }
    int status() const { return status_; }

private:
    int fd_ = -1;
    int status_ = 0;
};

}  // namespace

SecureFileStore::SecureFileStore(std::filesystem::path root) : root_(std::move(root)) {}

SecureFileStore SecureFileStore::standard() { return SecureFileStore(ProcessIdentity::current().places.keychainDirectory); }

std::string SecureFileStore::escapeName(const std::string& name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

std::filesystem::path SecureFileStore::groupDirectory(const std::string& accessGroup) const {
    if (accessGroup.empty()) return {};
    return root_ / escapeName(accessGroup);
}

std::filesystem::path SecureFileStore::itemPath(const SecureItemKey& key) const {
    if (!validKey(key)) return {};
    return groupDirectory(key.accessGroup) / itemFileName(key);
}

SecureFileStore::Loaded SecureFileStore::load(const SecureItemKey& key) const {
    Loaded loaded;
    if (!validKey(key) || !root_.is_absolute()) {
        loaded.status = -EINVAL;
        return loaded;
    }
    // Items are only read from folders no one else could have written to.
    DirectoryFd root(root_);
    if (root.status() != 0) {
        loaded.status = root.status() == -ENOENT ? itemNotFound : root.status();
        return loaded;
    }
    DirectoryFd directory(groupDirectory(key.accessGroup));
    if (directory.status() != 0) {
        loaded.status = directory.status() == -ENOENT ? itemNotFound : directory.status();
        return loaded;
    }
    const int status = atomicfile::readFileAt(directory.fd(), itemFileName(key), loaded.data, maximumItemSize);
    loaded.status = status == -ENOENT ? itemNotFound : status;
    if (loaded.status != success) loaded.data.clear();
    return loaded;
}

int SecureFileStore::save(const SecureItemKey& key, const Bytes& data) {
    if (!validKey(key) || !root_.is_absolute()) return -EINVAL;
    if (data.size() > maximumItemSize) return -EFBIG;
    if (int status = atomicfile::ensureDirectory(root_, directoryMode, false); status != 0) return status;
    const auto group = groupDirectory(key.accessGroup);
    if (int status = atomicfile::ensureDirectory(group, directoryMode, true); status != 0) return status;
    // Writers of one group take turns, so the fixed temporary name is theirs alone.
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) return lock.status();
    return atomicfile::replaceFileAt(lock.fd(), itemFileName(key), data, itemMode);
}

int SecureFileStore::remove(const SecureItemKey& key) {
    if (!validKey(key) || !root_.is_absolute()) return -EINVAL;
    const auto group = groupDirectory(key.accessGroup);
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) return lock.status() == -ENOENT ? itemNotFound : lock.status();
    if (::unlinkat(lock.fd(), itemFileName(key).c_str(), 0) != 0) return errno == ENOENT ? itemNotFound : -errno;
    ::fsync(lock.fd());
    return success;
}

}  // namespace qm
