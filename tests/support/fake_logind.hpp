#pragma once

// A private message bus with a stand-in for systemd-logind on it: it owns
// "org.freedesktop.login1", answers Manager.Inhibit with the write end of a
// pipe it keeps the read end of, and emits PrepareForSleep when told. Whether
// an inhibitor is still held shows on the read end (it hangs up once every
// copy of the write end is closed).

#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"

struct sd_bus_slot;
struct sd_bus_message;

namespace qm::test {

class FakeLogind {
public:
    // Starts the bus and the stand-in; `available()` is false when
    // dbus-daemon cannot be run here.
    FakeLogind();
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool available() const noexcept { return available_; }
    // "unix:path=..." of the private bus.
    std::string address() const { return bus_.address(); }

    void emitPrepareForSleep(bool sleeping);
    // How many Inhibit calls came, and their four arguments.
    std::vector<std::vector<std::string>> inhibitCalls();
    // How many inhibitors handed out are still held by someone.
    int heldInhibitors();

    // The Inhibit method's body (called by the bus, under the peer's lock).
    int answerInhibit(sd_bus_message* message);

private:
    PrivateBus bus_;
    BusPeer peer_{bus_.address()};
    bool available_ = false;
    sd_bus_slot* slot_ = nullptr;
    // Touched only under the peer's lock.
    std::vector<std::vector<std::string>> calls_;
    std::vector<int> readEnds_;
};

}  // namespace qm::test
