#pragma once

// A stand-in for the desktop's notification service on a bus of the test's:
// it owns "org.freedesktop.Notifications", records every Notify call and
// answers it with a new id, and emits ActionInvoked and NotificationClosed
// when told, as a click or a close on the desktop would. It can also answer
// badly, send a signal of the wrong shape, or leave the bus.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"

struct sd_bus_slot;
struct sd_bus_message;

namespace qm::test {

struct NotifyCall {
    std::string application;
    std::uint32_t replacesId = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> stringHints;  // the hints whose values are strings
    std::int32_t timeout = 0;
    std::uint32_t id = 0;  // what the service answered
};

class FakeNotificationServer {
public:
    // Joins the bus at `address` and takes the service's name.
    explicit FakeNotificationServer(const std::string& address);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    bool available() const noexcept { return available_; }

    std::vector<NotifyCall> calls();
    // Notify answers with a text instead of an id from now on.
    void answerBadly();

    // A click on the notification's body (the "default" action), or another action.
    void click(std::uint32_t id, const std::string& action = "default");
    void close(std::uint32_t id, std::uint32_t reason = 2);
    // An ActionInvoked whose arguments are two texts.
    void clickMalformed(const std::string& id);
    // Gives the service's name up: calls then fail.
    void leave();

    // The methods' bodies (called by the bus, under the peer's lock).
    int answerNotify(sd_bus_message* message);

private:
    void emitSignal(const char* member, const char* types, std::uint32_t id, const std::string& text);

    BusPeer peer_;
    bool available_ = false;
    sd_bus_slot* slot_ = nullptr;
    // Touched only under the peer's lock.
    std::vector<NotifyCall> calls_;
    std::uint32_t nextId_ = 1;
    bool answerBadly_ = false;
};

}  // namespace qm::test
