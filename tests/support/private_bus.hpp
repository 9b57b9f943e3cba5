#pragma once

// A private message bus for a test: a dbus-daemon of the session kind on a
// socket in a temporary folder of its own, so runs never meet; and a peer on
// it, one sd-bus connection served by a thread of its own, for the fakes of
// desktop services (login manager, notifications, tray watcher).

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

struct sd_bus;

namespace qm::test {

class PrivateBus {
public:
    // Starts the daemon; `available()` is false when dbus-daemon cannot be run here.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool available() const noexcept { return available_; }
    // "unix:path=..." of the bus.
    std::string address() const;
    // The bus's own temporary folder, where a service started on it may keep
    // its files (a keyring's data and runtime folders).
    const std::filesystem::path& folder() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
    int daemon_ = -1;  // the dbus-daemon's process id
    bool available_ = false;
};

// One connection to a bus, served on a thread of its own. A fake adds its
// objects and names through with() before start(), and calls out through it
// too; the serving thread takes the same lock for each short turn, so the
// connection is only ever used by one thread at a time.
class BusPeer {
public:
    explicit BusPeer(const std::string& address);
    // Stops serving and closes the connection.
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    bool connected() const noexcept { return bus_ != nullptr; }
    // Starts the serving thread.
    void start();
    // Ends serving; a fake calls it first in its destructor, so no callback
    // reaches a half-destroyed fake.
    void stop();
    // This connection's unique name.
    std::string uniqueName();

    // Runs `use` with the connection, under the lock.
    template <class Use>
    auto with(Use&& use) {
        std::lock_guard held(mutex_);
        return use(bus_);
    }

private:
    void loop();

    sd_bus* bus_ = nullptr;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace qm::test
