#pragma once

// The desktop's keyring on Linux: the freedesktop.org Secret Service
// (GNOME Keyring, KWallet, KeePassXC) on the session bus, spoken over sd-bus.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/store/item_keyring.hpp"

namespace qm {

// Each call opens its own bus connection and Secret Service session and
// closes them before it answers; calls take turns. Secrets travel encrypted
// (the "dh-ietf1024-sha256-aes128-cbc-pkcs7" session: a Diffie-Hellman
// exchange in the 1024-bit group of RFC 2409, an AES-128 key made from it
// with HKDF-SHA256, PKCS#7-padded AES-128-CBC), so no other program of the
// session reads them off the bus.
//
// A secret named N is the item whose attributes are "xdg:schema" =
// com.quillmere.ItemKey and "key-id" = N, in any collection for a lookup and
// in the collection of the alias "default" for a store. Nothing here prompts:
// a store into a locked collection answers `locked`, one that the service
// wants confirmed answers `refused` (its prompt is dismissed). No session
// bus, no Secret Service on it (nor one that can be started), or no default
// collection answers `noService`. A call waits at most callTimeout.
class SecretServiceKeyring final : public ItemKeyring {
public:
    static constexpr std::string_view schema = "com.quillmere.ItemKey";
    static constexpr std::string_view label = "Квиллмир: ключ защищённых данных";
    static constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;

    // The Secret Service of the user's session bus, or of the bus at
    // `busAddress` (a D-Bus address; tests start a bus of their own).
    explicit SecretServiceKeyring(std::string busAddress = {});

    Answer lookup(const std::string& name) override;
    Answer store(const std::string& name, const Bytes& secret) override;

private:
    std::mutex lock_;
    std::string busAddress_;
};

}  // namespace qm
