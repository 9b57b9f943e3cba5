#pragma once

// The encryption of the per-user secure items at rest, under one key that the
// desktop's keyring keeps.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/store/item_keyring.hpp"

namespace qm {

// A sealed item is the bytes "\0QMSEAL1", the 16-byte id of its key, and its
// AES-256-GCM nonce, ciphertext and tag; the associated data binds it to the
// item's place, so a sealed file moved to another item's name does not open.
// Plain items (from before, or written where no keyring runs) never start
// with a zero byte: they are JSON records and token text.
//
// The key is 32 random bytes made on first use and stored in the keyring
// under a random id; the store's root folder names the current key in the
// 0600 file ".item-key" (no group folder can take that name), written under
// an exclusive lock of the root, so the programs that share the store (the
// app, its browser bridge, the browser handler) agree on one key. Keys are
// asked for once per sealer and kept in memory. An item names its own key, so
// a key that the keyring lost makes only the items sealed with it unreadable;
// the next save makes a new key.
//
// Statuses are SecureFileStore's (keyringMissing, keyringLocked,
// keyringFailed, itemDamaged, or a negative errno of the key file). Thread
// safe; copies of a SecureFileStore share one sealer.
class ItemSealer {
public:
    static constexpr std::string_view magic{"\0QMSEAL1", 8};
    static constexpr std::size_t keyIdSize = 16;
    static constexpr std::string_view keyFileName = ".item-key";

    ItemSealer(std::filesystem::path root, std::shared_ptr<ItemKeyring> keyring);

    static bool isSealed(const Bytes& stored) noexcept;

    struct Result {
        int status = 0;
        Bytes data;
        bool sealed = false;  // seal(): `data` is sealed; open(): the stored bytes were
    };
    // The bytes to store for `plaintext`: sealed under the current key (made
    // and stored in the keyring when there is none); the plaintext itself,
    // unsealed, when no keyring runs in the session; keyringLocked or
    // keyringFailed (and nothing to store) when the keyring is locked or
    // refuses, so nothing is ever written in the clear beside a keyring.
    Result seal(const Bytes& plaintext, const Bytes& associated);
    // The plaintext of stored bytes: plain ones as they are; sealed ones opened
    // with the key they name (keyringMissing, keyringLocked or keyringFailed
    // when it cannot be had, itemDamaged when they do not open).
    Result open(const Bytes& stored, const Bytes& associated);
    // True once, for the first caller after a key was first had: that caller
    // then seals the store's plain items.
    bool takeFirstKey() noexcept;

private:
    struct Key {
        Bytes id;
        Bytes secret;
    };
    // The current key, made when there is none; status as seal() answers it,
    // with `plain` set when no keyring runs.
    int currentKey(Key& key, bool& plain);
    int keyById(const Bytes& id, Bytes& secret);
    int remember(const Bytes& id, const Bytes& secret);

    std::filesystem::path root_;
    std::shared_ptr<ItemKeyring> keyring_;
    std::mutex lock_;
    std::map<Bytes, Bytes> keys_;  // by id
    Bytes currentId_;
    std::atomic<bool> hadKey_{false};
    std::atomic<bool> firstKeyTaken_{false};
};

}  // namespace qm
