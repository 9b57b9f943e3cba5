#pragma once

// A real Secret Service for one test: GNOME Keyring (gnome-keyring-daemon,
// secrets component only) on a private bus, with its keyrings in a folder of
// the test's own and a "login" keyring made, unlocked and set as the default
// collection at start. Nothing of the user's session or keyrings is touched.

#include <optional>
#include <string>

#include "platform/core/bytes.hpp"
#include "tests/support/private_bus.hpp"

namespace qm::test {

class GnomeKeyring {
public:
    // Starts the bus and the keyring; `available()` is false when either
    // cannot be run here.
    GnomeKeyring();
    ~GnomeKeyring();
    GnomeKeyring(const GnomeKeyring&) = delete;
    GnomeKeyring& operator=(const GnomeKeyring&) = delete;

    bool available() const noexcept { return available_; }
    std::string address() const { return bus_.address(); }

    // Locks every collection (the Secret Service's Lock, which asks no one).
    bool lockAll();
    // The secret of the item whose attributes are `attribute` = `value`, read
    // through a "plain" session of the test's own (nothing decrypted by the
    // code under test); none when there is no such unlocked item.
    std::optional<Bytes> plainSecret(const std::string& attribute, const std::string& value);

private:
    PrivateBus bus_;
    int daemon_ = -1;  // gnome-keyring-daemon's process id
    bool available_ = false;
};

}  // namespace qm::test
