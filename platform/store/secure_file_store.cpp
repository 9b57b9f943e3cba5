/*
 * Stores each secure item as one file, in a folder per access group under the root, with an
 * optional reference file beside it that can find the item without its service and account.
 * Writers turn the data into its stored form first, then take the group's exclusive lock and
 * replace the file; readers check that the folders are private, read the file and pass it to the
 * sealer. That order matters, because sealing can itself lock groups to seal plain items left
 * there. Without a keyring there is no sealer: plain items still work and sealed ones answer
 * keyringMissing.
 */
#include "platform/store/secure_file_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <dirent.h>

#include <vector>

#include "platform/crypto/secure_random.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/store/item_sealer.hpp"

namespace qm {
namespace {

constexpr mode_t directoryMode = 0700;
constexpr mode_t itemMode = 0600;

// Empty parts are refused, because they would give a file name with a side missing or, for the
// group, the root folder itself.
bool validKey(const SecureItemKey& key) {
    return !key.accessGroup.empty() && !key.service.empty() && !key.account.empty();
}

// "@" is itself escaped inside both parts, so the one in the middle is unambiguous: service "mail"
// and account "a@b" give "mail@a%40b".
std::string itemFileName(const SecureItemKey& key) {
    return SecureFileStore::escapeName(key.service) + "@" + SecureFileStore::escapeName(key.account);
}

// The reference file of an item. "#" never occurs in an escaped name, so no
// item's file can take this name.
constexpr std::string_view referenceSuffix = "#ref";

std::string referenceFileName(const SecureItemKey& key) { return itemFileName(key) + std::string(referenceSuffix); }

// 0 when a regular file is at `name`, itemNotFound when nothing is, else a
// negative errno (a link or another kind of entry is no item).
int itemEntryStatus(int directoryFd, const std::string& name) {
    // Looks at the entry itself and does not follow a link, so a link is reported as -ELOOP even
    // when it points to a regular file.
    struct stat info {};
    if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? SecureFileStore::itemNotFound : -errno;
    }
    if (S_ISDIR(info.st_mode)) return -EISDIR;
    if (S_ISLNK(info.st_mode)) return -ELOOP;
    if (!S_ISREG(info.st_mode)) return -EINVAL;
    return 0;
}

// What a sealed item is bound to: its group folder's and its file's names.
Bytes placeOf(const std::string& groupName, const std::string& fileName) {
    // Neither name can hold a "/", since escapeName() writes it as %2F, so two different places
    // cannot give the same bytes. Sealing and opening must build this from the same names, or the
    // item will not open.
    return toBytes(groupName + "/" + fileName);
}

// The largest file an item of at most maximumItemSize bytes takes sealed.
constexpr std::size_t maximumFileSize = SecureFileStore::maximumItemSize + 64;

// Whether an entry of a group folder is an item's file (not a reference, a
// temporary or a lock file).
bool isItemFileName(const std::string& name) {
    // Names with a leading dot are left out, and no item is lost by that: an item's name starts
    // with its escaped service, whose first character is never a dot.
    return !name.empty() && name.front() != '.' &&
           !(name.size() > referenceSuffix.size() &&
             name.compare(name.size() - referenceSuffix.size(), referenceSuffix.size(), referenceSuffix) == 0);
}

// Comparison whose time does not depend on where the values differ.
bool sameReference(const Bytes& a, const Bytes& b) {
    // Only the length is compared early; it is the same for all references, so it tells nothing
    // about the content. The loop then gathers every differing bit instead of stopping at the
    // first.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A store folder opened for reading, when it is private to this user.
class DirectoryFd {
public:
    // openPrivateDirectory() answers a descriptor or a negative errno. The two are split here, so
    // status() is 0 exactly when fd() can be used, and the destructor closes only what was opened.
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

// sealer_ is built from root_, so the class must declare root_ first: members are initialised in
// the order of their declaration. A null keyring leaves sealer_ null, which the other methods test
// for.
SecureFileStore::SecureFileStore(std::filesystem::path root, std::shared_ptr<ItemKeyring> keyring)
    : root_(std::move(root)),
      sealer_(keyring ? std::make_shared<ItemSealer>(root_, std::move(keyring)) : nullptr) {}

std::string SecureFileStore::statusText(int status) {
    // Statuses without a text of their own, such as a negative errno, are shown as the bare
    // number: -13 gives "-13".
    switch (status) {
        case keyringLocked: return "связка ключей заблокирована. Разблокируй её и повтори";
        case keyringFailed: return "связка ключей не выдала ключ";
        case keyringMissing: return "не запущена связка ключей, в которой хранится ключ";
        case itemDamaged: return "данные повреждены";
        default: return std::to_string(status);
    }
}

// Replaces a plain item by its sealed form, as a best effort: each early return leaves the plain
// file as it was, still readable. It must be called with no group lock held, since it takes the
// group's lock itself.
void SecureFileStore::sealPlainItem(const std::filesystem::path& group, const std::string& name,
                                    const Bytes& plain) const {
    const auto sealed = sealer_->seal(plain, placeOf(group.filename().string(), name));
    // Sealing can succeed without sealing, when no keyring runs in the session; rewriting the same
    // plain bytes would then gain nothing.
    if (sealed.status != success || !sealed.sealed) return;
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) return;
    // Only what is still the same plain item is replaced: a writer that came
    // first wins, and nothing is lost if the replacement fails.
    Bytes current;
    // Sealing ran without the lock, so the item may have been saved or removed meanwhile. Writing
    // the sealed old bytes then would undo that change.
    if (atomicfile::readFileAt(lock.fd(), name, current, maximumFileSize) != 0 || current != plain) return;
    atomicfile::replaceFileAt(lock.fd(), name, sealed.data, itemMode);
}

// Walks the whole store once, after this sealer first had a key. Items it has to skip are not
// retried here; openStored() seals them when they are next loaded.
void SecureFileStore::sealPlainItemsOnce() const {
    if (!sealer_ || !sealer_->takeFirstKey()) return;
    // Collects the names before work starts, so files replaced during the sealing cannot disturb a
    // listing in progress. A folder that cannot be opened gives an empty list.
    const auto listNames = [](const std::filesystem::path& directory) {
        std::vector<std::string> names;
        DirectoryFd opened(directory);
        if (opened.status() != 0) return names;
        // fdopendir() takes over the descriptor it is given, while DirectoryFd closes its own, so
        // each needs a separate one.
        const int listFd = ::dup(opened.fd());
        if (listFd < 0) return names;
        DIR* listing = ::fdopendir(listFd);
        if (!listing) {
            ::close(listFd);
            return names;
        }
        while (const dirent* entry = ::readdir(listing)) {
            // Leaves out ".", ".." and the store's own dot files, such as the key file in the
            // root.
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
        return names;
    };
    for (const auto& groupName : listNames(root_)) {
        const auto group = root_ / groupName;
        DirectoryFd directory(group);
        // Plain files in the root and folders that are not private to the user end up here and are
        // passed over.
        if (directory.status() != 0) continue;
        for (const auto& name : listNames(group)) {
            if (!isItemFileName(name)) continue;
            Bytes stored;
            if (atomicfile::readFileAt(directory.fd(), name, stored, maximumFileSize) != 0) continue;
            if (!ItemSealer::isSealed(stored)) sealPlainItem(group, name, stored);
        }
    }
}

// Turns a name into one path component, byte by byte, so a UTF-8 letter becomes several escapes.
// "a/b" becomes "a%2Fb", and "%" itself is escaped, which keeps different names apart.
std::string SecureFileStore::escapeName(const std::string& name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Unsigned, because bytes from 0x80 up could be negative as char and would index outside
        // `digits`.
        const auto c = static_cast<unsigned char>(name[i]);
        // A dot is escaped only in first place: ".x" becomes "%2Ex" while "a.x" stays. So no name
        // can become "..", a hidden file or the key file.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half, then low half: "/" is 0x2F, so digits[2] and digits[15] give "2F".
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

// An empty path stands for an invalid key, so callers must test for it before using the result.
std::filesystem::path SecureFileStore::itemPath(const SecureItemKey& key) const {
    if (!validKey(key)) return {};
    return groupDirectory(key.accessGroup) / itemFileName(key);
}

SecureFileStore::Loaded SecureFileStore::load(const SecureItemKey& key) const {
    Loaded loaded;
    // A relative root would name a different store whenever the working directory changed, so it
    // is refused along with incomplete keys.
    if (!validKey(key) || !root_.is_absolute()) {
        loaded.status = -EINVAL;
        return loaded;
    }
    // Items are only read from folders no one else could have written to.
    DirectoryFd root(root_);
    // The root is checked as well as the group folder, since whoever can write to the root could
    // swap the group folder for another. A missing folder only means that the item is not there;
    // other failures keep their errno.
    if (root.status() != 0) {
        loaded.status = root.status() == -ENOENT ? itemNotFound : root.status();
        return loaded;
    }
    DirectoryFd directory(groupDirectory(key.accessGroup));
    if (directory.status() != 0) {
        loaded.status = directory.status() == -ENOENT ? itemNotFound : directory.status();
        return loaded;
    }
    const auto name = itemFileName(key);
    const int status = atomicfile::readFileAt(directory.fd(), name, loaded.data, maximumFileSize);
    loaded.status = status == -ENOENT ? itemNotFound : status;
    if (loaded.status != success) {
        loaded.data.clear();
        return loaded;
    }
    return openStored(groupDirectory(key.accessGroup), name, std::move(loaded.data));
}

// Turns the bytes of an item's file into its data, for load() and loadByReference(). `group` and
// `name` must be the place the bytes were read from, because a sealed item opens only for its own
// place. It may rewrite files, so no group lock may be held.
SecureFileStore::Loaded SecureFileStore::openStored(const std::filesystem::path& group, const std::string& name,
                                                    Bytes stored) const {
    Loaded loaded;
    const bool sealed = ItemSealer::isSealed(stored);
    // Files are read up to 64 bytes beyond the item limit to leave room for what sealing adds. A
    // plain item has no claim to that room, so its own limit is checked here.
    if (!sealed && stored.size() > maximumItemSize) {
        loaded.status = -EFBIG;
        return loaded;
    }
    if (!sealer_) {
        if (sealed) {
            loaded.status = keyringMissing;
        } else {
            loaded.data = std::move(stored);
        }
        return loaded;
    }
    auto opened = sealer_->open(stored, placeOf(group.filename().string(), name));
    if (opened.status != success) {
        loaded.status = opened.status;
        return loaded;
    }
    // Sealing the item just read may make the first key, so it comes before the walk below, which
    // needs a key to have been had. If either fails, the load still succeeds with the data already
    // opened.
    if (!opened.sealed) sealPlainItem(group, name, stored);
    sealPlainItemsOnce();
    loaded.data = std::move(opened.data);
    return loaded;
}

// Creates the item or overwrites it. An existing reference file is not touched, so a reference
// handed out earlier finds the new data.
int SecureFileStore::save(const SecureItemKey& key, const Bytes& data) {
    if (!validKey(key) || !root_.is_absolute()) return -EINVAL;
    // The limit applies to the caller's data, before sealing makes it longer.
    if (data.size() > maximumItemSize) return -EFBIG;
    if (int status = atomicfile::ensureDirectory(root_, directoryMode, false); status != 0) return status;
    const auto group = groupDirectory(key.accessGroup);
    if (int status = atomicfile::ensureDirectory(group, directoryMode, true); status != 0) return status;
    const auto stored = storedForm(key, data);
    if (stored.status != success) return stored.status;
    // Writers of one group take turns, so the fixed temporary name is theirs alone.
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) return lock.status();
    return atomicfile::replaceFileAt(lock.fd(), itemFileName(key), stored.data, itemMode);
}

SecureFileStore::Loaded SecureFileStore::storedForm(const SecureItemKey& key, const Bytes& data) const {
    Loaded stored;
    // With no sealer the data is stored as it is. With one it can also come back plain, when no
    // keyring runs; the caller writes it either way.
    if (!sealer_) {
        stored.data = data;
        return stored;
    }
    // The key first, with no lock of a group held: making it may seal the
    // store's plain items, group by group.
    auto sealed = sealer_->seal(data, placeOf(escapeName(key.accessGroup), itemFileName(key)));
    stored.status = sealed.status;
    if (sealed.status != success) return stored;
    // Only after seal() has succeeded, since that is what may have brought the first key. The
    // caller must not hold a group lock at this point either.
    sealPlainItemsOnce();
    stored.data = std::move(sealed.data);
    return stored;
}

int SecureFileStore::remove(const SecureItemKey& key) {
    if (!validKey(key) || !root_.is_absolute()) return -EINVAL;
    const auto group = groupDirectory(key.accessGroup);
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) return lock.status() == -ENOENT ? itemNotFound : lock.status();
    // A missing item ends the call here, so its reference file, if there is one, stays.
    if (::unlinkat(lock.fd(), itemFileName(key).c_str(), 0) != 0) return errno == ENOENT ? itemNotFound : -errno;
    // The reference dies with its item, so it can never find a later one.
    ::unlinkat(lock.fd(), referenceFileName(key).c_str(), 0);
    ::fsync(lock.fd());
    return success;
}

// Adds an item that must not exist yet. On success `data` holds the new random reference, not the
// item's bytes.
SecureFileStore::Loaded SecureFileStore::addWithReference(const SecureItemKey& key, const Bytes& data) {
    Loaded answer;
    if (!validKey(key) || !root_.is_absolute()) {
        answer.status = -EINVAL;
        return answer;
    }
    if (data.size() > maximumItemSize) {
        answer.status = -EFBIG;
        return answer;
    }
    if (int status = atomicfile::ensureDirectory(root_, directoryMode, false); status != 0) {
        answer.status = status;
        return answer;
    }
    const auto group = groupDirectory(key.accessGroup);
    if (int status = atomicfile::ensureDirectory(group, directoryMode, true); status != 0) {
        answer.status = status;
        return answer;
    }
    const auto stored = storedForm(key, data);
    if (stored.status != success) {
        answer.status = stored.status;
        return answer;
    }
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) {
        answer.status = lock.status();
        return answer;
    }
    // Checked under the lock that also covers both writes, so of two programs adding the same item
    // one gets duplicateItem instead of overwriting the other's.
    const int existing = itemEntryStatus(lock.fd(), itemFileName(key));
    if (existing == 0) {
        answer.status = duplicateItem;
        return answer;
    }
    // A folder, a link or another kind of entry at the item's name is reported and never replaced.
    if (existing != itemNotFound) {
        answer.status = existing;
        return answer;
    }
    // The reference first: an item never exists without the reference it was
    // made with.
    Bytes reference = secureRandomBytes(referenceSize);
    // This also overwrites a reference file left behind without an item, so an old reference
    // cannot find the new item.
    if (int status = atomicfile::replaceFileAt(lock.fd(), referenceFileName(key), reference, itemMode); status != 0) {
        answer.status = status;
        return answer;
    }
    // On failure the reference is taken back. If the program stops between the two writes, a
    // reference without an item remains, and a search by it ends in itemNotFound.
    if (int status = atomicfile::replaceFileAt(lock.fd(), itemFileName(key), stored.data, itemMode); status != 0) {
        ::unlinkat(lock.fd(), referenceFileName(key).c_str(), 0);
        answer.status = status;
        return answer;
    }
    answer.data = std::move(reference);
    return answer;
}

// Answers the item's lasting reference, making one if needed. The item itself is neither opened
// nor unsealed, so this works while the keyring is locked.
SecureFileStore::Loaded SecureFileStore::reference(const SecureItemKey& key) {
    Loaded answer;
    if (!validKey(key) || !root_.is_absolute()) {
        answer.status = -EINVAL;
        return answer;
    }
    const auto group = groupDirectory(key.accessGroup);
    {
        // Only a folder of this user's own is looked into (the lock below
        // would make a missing one).
        DirectoryFd root(root_);
        if (root.status() != 0) {
            answer.status = root.status() == -ENOENT ? itemNotFound : root.status();
            return answer;
        }
        DirectoryFd directory(group);
        if (directory.status() != 0) {
            answer.status = directory.status() == -ENOENT ? itemNotFound : directory.status();
            return answer;
        }
    }
    atomicfile::ExclusiveLock lock(group, true);
    if (lock.status() != 0) {
        answer.status = lock.status() == -ENOENT ? itemNotFound : lock.status();
        return answer;
    }
    // Checked under the lock, before a reference is read or made, so none is made for an item that
    // is not there.
    if (int status = itemEntryStatus(lock.fd(), itemFileName(key)); status != 0) {
        answer.status = status;
        return answer;
    }
    Bytes stored;
    const int read = atomicfile::readFileAt(lock.fd(), referenceFileName(key), stored, referenceSize);
    // Only a file of exactly the right size counts. A shorter one fails here and a longer one is
    // read as -EFBIG; both are replaced below.
    if (read == 0 && stored.size() == referenceSize) {
        answer.data = std::move(stored);
        return answer;
    }
    // Other read errors are returned, not repaired: the file may hold a good reference that was
    // already handed out, and a new one would make that useless.
    if (read != 0 && read != -ENOENT && read != -EFBIG) {
        answer.status = read;
        return answer;
    }
    // An item from before references (or a damaged reference file) gets a
    // new reference, written once.
    Bytes made = secureRandomBytes(referenceSize);
    // Still under the lock, so callers that ask at the same time all get the reference written
    // first.
    if (int status = atomicfile::replaceFileAt(lock.fd(), referenceFileName(key), made, itemMode); status != 0) {
        answer.status = status;
        return answer;
    }
    answer.data = std::move(made);
    return answer;
}

// Finds an item by comparing the reference with each reference file of the group, so the cost
// grows with the number of items. No lock is taken, and an item removed during the search is
// answered as itemNotFound.
SecureFileStore::Loaded SecureFileStore::loadByReference(const std::string& accessGroup, const Bytes& reference) const {
    Loaded loaded;
    // The default for the early returns below, which set a status only when something other than a
    // missing entry went wrong.
    loaded.status = itemNotFound;
    if (accessGroup.empty() || !root_.is_absolute()) {
        loaded.status = -EINVAL;
        return loaded;
    }
    if (reference.size() != referenceSize) return loaded;
    DirectoryFd root(root_);
    if (root.status() != 0) {
        if (root.status() != -ENOENT) loaded.status = root.status();
        return loaded;
    }
    DirectoryFd directory(groupDirectory(accessGroup));
    if (directory.status() != 0) {
        if (directory.status() != -ENOENT) loaded.status = directory.status();
        return loaded;
    }
    // A second descriptor for the listing: closedir() closes the one it owns.
    const int listFd = ::dup(directory.fd());
    if (listFd < 0) {
        loaded.status = -errno;
        return loaded;
    }
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        // Saved before close(), which may change errno.
        loaded.status = -errno;
        ::close(listFd);
        return loaded;
    }
    std::string itemName;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // The name must be longer than the suffix, so that an item name is left when the suffix is
        // cut off.
        if (name.size() <= referenceSuffix.size() || name.front() == '.' ||
            name.compare(name.size() - referenceSuffix.size(), referenceSuffix.size(), referenceSuffix) != 0) {
            continue;
        }
        Bytes stored;
        // One unreadable or oversized reference file does not end the search; the others may still
        // match.
        if (atomicfile::readFileAt(directory.fd(), name, stored, referenceSize) != 0) continue;
        if (sameReference(stored, reference)) {
            // "mail@bob#ref" has 12 characters and the suffix 4, so the first 8 remain:
            // "mail@bob".
            itemName = name.substr(0, name.size() - referenceSuffix.size());
            break;
        }
    }
    ::closedir(listing);
    if (itemName.empty()) return loaded;
    // Read through the descriptor the search used, so the item comes from the very folder that
    // held its reference, even if the path has since changed.
    const int status = atomicfile::readFileAt(directory.fd(), itemName, loaded.data, maximumFileSize);
    loaded.status = status == -ENOENT ? itemNotFound : status;
    if (loaded.status != success) {
        loaded.data.clear();
        return loaded;
    }
    return openStored(groupDirectory(accessGroup), itemName, std::move(loaded.data));
}

}  // namespace qm
