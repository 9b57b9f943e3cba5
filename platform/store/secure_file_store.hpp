#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/core/bytes.hpp"
#include "platform/store/item_keyring.hpp"

namespace qm {

class ItemSealer;

// One item of the secure store: what a generic-password keychain item is keyed by.
struct SecureItemKey {
    std::string accessGroup;
    std::string service;
    std::string account;
};

// The per-user stand-in for keychain generic-password items: under the root
// folder, one 0700 folder per access group and one 0600 file per (service,
// account) item, replaced atomically on every save. Names become file names
// only through an escaping that keeps letters, digits, "-", "_" and "." and
// writes every other byte (and a leading ".") as "%XX", joining service and
// account with "@"; so no name can leave its folder, hit a temporary file or
// collide with another item.
//
// Items are read and written only in folders that belong to this process's
// user and that no one else may write to; a folder of another user (one
// planted in a shared temporary folder, say) is refused with -1 EPERM, so
// nothing planted there is ever loaded. A file, link, FIFO or folder at an
// item's name is never waited on: loading it answers -21 EISDIR, -22 EINVAL
// or -40 ELOOP.
//
// Each item may carry a persistent reference: an opaque random value
// (32 bytes from the system's secure random source, so no local process can
// guess it) written once when the item is made with addWithReference() (or on
// the first reference() of an older item) and kept, in a 0600 file beside the
// item, for as long as the item lives: saving new bytes keeps it, removing the
// item removes it. loadByReference() finds the item again by that value.
//
// A store made with a keyring keeps its items' bytes encrypted at rest under
// a key that the keyring holds (see ItemSealer); where no keyring runs in the
// session its items stay plain 0600 files. Plain items it finds (from before,
// or from a program that ran without a keyring) are sealed on first use: the
// first time a key is had, every plain item of the store is sealed, and a
// plain item that turns up later is sealed when it is loaded. Sealing
// replaces the file atomically, so a plain item is never lost. A locked or
// refusing keyring fails the saves (nothing is written in the clear beside a
// keyring) and the loads of sealed items; plain items still load. Without a
// keyring (the tunnel's root-only store, tests) items are plain files and a
// sealed one loads as `keyringMissing`.
//
// Operations answer platform-like status numbers: 0 for success,
// `itemNotFound` (-25300) when there is no such item, `duplicateItem`
// (-25299) when an add finds the item already there, the keyring statuses
// below, and otherwise the negative errno value of the failed system call
// (-20 ENOTDIR, -21 EISDIR, -13 EACCES, -28 ENOSPC, ...; -22 EINVAL for an
// empty name or a root that is not an absolute path).
class SecureFileStore {
public:
    static constexpr int success = 0;
    static constexpr int itemNotFound = -25300;
    static constexpr int duplicateItem = -25299;
    // A sealed item, and no keyring in the session to open it.
    static constexpr int keyringMissing = -25291;
    // The keyring is locked.
    static constexpr int keyringLocked = -25308;
    // The keyring refused, did not answer, or lost the item's key.
    static constexpr int keyringFailed = -25293;
    // A sealed item that does not open: changed, cut or moved from another name.
    static constexpr int itemDamaged = -26275;
    static constexpr std::size_t referenceSize = 32;
    // Items are small records; a larger file is refused with -EFBIG.
    static constexpr std::size_t maximumItemSize = 4 * 1024 * 1024;

    // The store under `root`; a program's is its places' keychain directory
    // (see CoreServices::secureItems). With a keyring its items are sealed.
    explicit SecureFileStore(std::filesystem::path root, std::shared_ptr<ItemKeyring> keyring = nullptr);

    // Whether items are sealed where a keyring runs.
    bool hasKeyring() const noexcept { return sealer_ != nullptr; }

    struct Loaded {
        int status = success;
        Bytes data;  // the item's bytes when status is success
    };
    Loaded load(const SecureItemKey& key) const;
    // Creates the item or replaces its bytes. On failure the previous item, if
    // any, is unchanged.
    int save(const SecureItemKey& key, const Bytes& data);
    // 0, itemNotFound, or a negative errno. The item's reference goes with it.
    int remove(const SecureItemKey& key);

    // Creates the item with a new persistent reference, which `data` of the
    // answer holds on success; duplicateItem (and nothing written) when the
    // item exists.
    Loaded addWithReference(const SecureItemKey& key, const Bytes& data);
    // The persistent reference of an existing item (itemNotFound without
    // one); an item made before references existed gets its own here, once.
    Loaded reference(const SecureItemKey& key);
    // The bytes of the item of `accessGroup` whose reference is `reference`;
    // itemNotFound when no item has it.
    Loaded loadByReference(const std::string& accessGroup, const Bytes& reference) const;

    // Where the item lives (whether or not it exists); empty for an empty name.
    std::filesystem::path groupDirectory(const std::string& accessGroup) const;
    std::filesystem::path itemPath(const SecureItemKey& key) const;

    // The file-name form of one name.
    static std::string escapeName(const std::string& name);

    // A status as a user reads it after "...: ": words for the keyring
    // statuses, the number otherwise.
    static std::string statusText(int status);

private:
    // The bytes of an item read from its file, opened (and sealed when they
    // were plain and a key can be had).
    Loaded openStored(const std::filesystem::path& group, const std::string& name, Bytes stored) const;
    // The bytes to write for `data`: sealed where the store has a keyring.
    Loaded storedForm(const SecureItemKey& key, const Bytes& data) const;
    // Seals the plain item `name` of the group folder `group` when it still
    // holds `plain`; nothing happens when no key can be had.
    void sealPlainItem(const std::filesystem::path& group, const std::string& name, const Bytes& plain) const;
    // Seals every plain item of the store, once, after the first key.
    void sealPlainItemsOnce() const;

    std::filesystem::path root_;
    std::shared_ptr<ItemSealer> sealer_;
};

}  // namespace qm
