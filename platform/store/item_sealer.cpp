/*
 * Encrypts items with AES-GCM under a key held in the keyring, while a file in the root folder
 * holds the id of the current key. Sealing gets that key from currentKey(), which makes one when
 * none is usable; opening takes the id from the item itself and asks keyById(), so items under an
 * earlier key open as long as that key can be found. Both paths share the cache keys_ under lock_.
 * When no key is cached and no keyring service runs, sealing returns the plaintext unchanged.
 */
#include "platform/store/item_sealer.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/secure_random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/store/secure_file_store.hpp"

namespace qm {
namespace {

constexpr mode_t directoryMode = 0700;
constexpr mode_t keyFileMode = 0600;

std::string keyName(const Bytes& id) { return joinHex(sha256DigestHex(id)); }

// The status of a keyring's answer that gave no key.
int keyringStatus(ItemKeyring::Status status) {
    switch (status) {
        case ItemKeyring::Status::ok: return SecureFileStore::success;
        case ItemKeyring::Status::noService: return SecureFileStore::keyringMissing;
        case ItemKeyring::Status::locked: return SecureFileStore::keyringLocked;
        // A missing key counts as a failure here; currentKey() handles notFound from its own
        // lookup before it gets this far.
        case ItemKeyring::Status::notFound:
        case ItemKeyring::Status::refused: return SecureFileStore::keyringFailed;
    }
    return SecureFileStore::keyringFailed;
}

}  // namespace

ItemSealer::ItemSealer(std::filesystem::path root, std::shared_ptr<ItemKeyring> keyring)
    : root_(std::move(root)), keyring_(std::move(keyring)) {}

// The size is compared first because std::equal reads magic.size() bytes from `stored`.
bool ItemSealer::isSealed(const Bytes& stored) noexcept {
    return stored.size() >= magic.size() && std::equal(magic.begin(), magic.end(), stored.begin());
}

// True for one call at most. The exchange runs only once a key has been remembered, so an earlier
// call does not use up that single true.
bool ItemSealer::takeFirstKey() noexcept {
    return hadKey_.load() && !firstKeyTaken_.exchange(true);
}

// Callers hold lock_. A secret of the wrong length is turned down before it reaches keys_, so
// cached keys can go to AES-GCM as they are.
int ItemSealer::remember(const Bytes& id, const Bytes& secret) {
    if (secret.size() != aesgcm::keySize) return SecureFileStore::keyringFailed;
    keys_[id] = secret;
    hadKey_ = true;
    return SecureFileStore::success;
}

int ItemSealer::keyById(const Bytes& id, Bytes& secret) {
    std::lock_guard guard(lock_);
    if (const auto known = keys_.find(id); known != keys_.end()) {
        secret = known->second;
        return SecureFileStore::success;
    }
    // lock_ stays held during the keyring call, so threads wanting the same id ask once. Failures
    // are not cached: the next call asks again.
    auto answer = keyring_->lookup(keyName(id));
    if (answer.status != ItemKeyring::Status::ok) return keyringStatus(answer.status);
    if (int status = remember(id, answer.secret); status != SecureFileStore::success) return status;
    secret = std::move(answer.secret);
    return SecureFileStore::success;
}

int ItemSealer::currentKey(Key& key, bool& plain) {
    plain = false;
    std::lock_guard guard(lock_);
    // Once set, the id is used without reading the key file again. It is set only after remember()
    // has been given its key, so at() finds it.
    if (!currentId_.empty()) {
        key = {currentId_, keys_.at(currentId_)};
        return SecureFileStore::success;
    }
    if (int status = atomicfile::ensureDirectory(root_, directoryMode, false); status != 0) return status;
    // Programs that share the store make the key one at a time.
    atomicfile::ExclusiveLock rootLock(root_, true);
    // The lock's descriptor is also the folder in which the key file is read and replaced below;
    // each return releases it.
    if (rootLock.status() != 0) return rootLock.status();

    Bytes named;
    const int read = atomicfile::readFileAt(rootLock.fd(), std::string(keyFileName), named, keyIdSize);
    // A missing, short or overlong file names no key and leads to a new one. Other read errors end
    // the call, so a file that merely could not be read is not replaced.
    if (read != 0 && read != -ENOENT && read != -EFBIG) return read;
    if (read == 0 && named.size() == keyIdSize) {
        auto answer = keyring_->lookup(keyName(named));
        if (answer.status == ItemKeyring::Status::ok) {
            if (int status = remember(named, answer.secret); status != SecureFileStore::success) return status;
            currentId_ = named;
            key = {named, answer.secret};
            return SecureFileStore::success;
        }
        // currentId_ stays empty, so a later call tries the keyring again. A locked or refusing
        // keyring gives an error instead of plaintext.
        if (answer.status == ItemKeyring::Status::noService) {
            plain = true;
            return SecureFileStore::success;
        }
        // The keyring lost that key: the items sealed with it stay as they
        // are, and a new key seals what is saved from now on.
        if (answer.status != ItemKeyring::Status::notFound) return keyringStatus(answer.status);
    }

    Key made{secureRandomBytes(keyIdSize), secureRandomBytes(aesgcm::keySize)};
    const auto stored = keyring_->store(keyName(made.id), made.secret);
    if (stored.status == ItemKeyring::Status::noService) {
        plain = true;
        return SecureFileStore::success;
    }
    if (stored.status != ItemKeyring::Status::ok) return keyringStatus(stored.status);
    // The keyring holds the key before any file names it.
    if (int status = atomicfile::replaceFileAt(rootLock.fd(), std::string(keyFileName), made.id, keyFileMode);
        status != 0) {
        // The new key then stays in the keyring unused, and the next call makes another.
        return status;
    }
    // This and the next line copy from `made`, so they must come before the move.
    remember(made.id, made.secret);
    currentId_ = made.id;
    key = std::move(made);
    return SecureFileStore::success;
}

ItemSealer::Result ItemSealer::seal(const Bytes& plaintext, const Bytes& associated) {
    Result result;
    Key key;
    bool plain = false;
    result.status = currentKey(key, plain);
    if (result.status != SecureFileStore::success) return result;
    if (plain) {
        result.data = plaintext;
        return result;
    }
    // Layout: magic, key id, then the output of aesgcm::seal. open() finds the parts by these
    // fixed lengths.
    result.data.reserve(magic.size() + keyIdSize + aesgcm::nonceSize + plaintext.size() + aesgcm::tagSize);
    result.data.assign(magic.begin(), magic.end());
    result.data.insert(result.data.end(), key.id.begin(), key.id.end());
    const Bytes sealed = aesgcm::seal(key.secret, plaintext, associated);
    result.data.insert(result.data.end(), sealed.begin(), sealed.end());
    result.sealed = true;
    return result;
}

ItemSealer::Result ItemSealer::open(const Bytes& stored, const Bytes& associated) {
    Result result;
    // Items stored without sealing come back as they are, with `sealed` left false.
    if (!isSealed(stored)) {
        result.data = stored;
        return result;
    }
    result.sealed = true;
    // Without this check the id's end iterator could pass the end of `stored`.
    if (stored.size() < magic.size() + keyIdSize) {
        result.status = SecureFileStore::itemDamaged;
        return result;
    }
    const auto idStart = stored.begin() + static_cast<std::ptrdiff_t>(magic.size());
    const Bytes id(idStart, idStart + keyIdSize);
    Bytes secret;
    result.status = keyById(id, secret);
    if (result.status != SecureFileStore::success) return result;
    // `associated` must equal what seal() was given; a mismatch fails authentication just as
    // altered bytes do, and is reported as itemDamaged.
    auto opened = aesgcm::open(secret, Bytes(idStart + keyIdSize, stored.end()), associated);
    if (!opened) {
        result.status = SecureFileStore::itemDamaged;
        return result;
    }
    result.data = std::move(*opened);
    return result;
}

}  // namespace qm
