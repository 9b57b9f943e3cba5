#pragma once

// A stand-in for a desktop's tray on a bus of the test's: it owns
// "org.kde.StatusNotifierWatcher", says a tray host is there (so Qt shows its
// tray item over D-Bus rather than XEmbed), records the items that register,
// and reads and clicks them as a tray would. It can leave the bus and come
// back, as a panel that restarts.
//
// The item answers on the app's Qt thread: call the reading and clicking
// functions from another thread while the Qt thread runs its events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/bytes.hpp"
#include "tests/support/private_bus.hpp"

struct sd_bus_slot;
struct sd_bus_message;

namespace qm::test {

// One picture of an item's icon: ARGB32 in network byte order, row by row.
struct TrayPixmap {
    int width = 0;
    int height = 0;
    Bytes argb;
};

class FakeStatusNotifierWatcher {
public:
    explicit FakeStatusNotifierWatcher(const std::string& address);
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    bool available() const noexcept { return available_; }

    // The bus names of the items registered so far, in order (repeats kept).
    std::vector<std::string> registrations();

    // The item's ToolTip title, Title and IconPixmap; none when it does not answer.
    std::optional<std::string> toolTipTitle(const std::string& item);
    std::optional<std::string> title(const std::string& item);
    std::optional<std::vector<TrayPixmap>> iconPixmaps(const std::string& item);
    // A click on the item at (x, y); false when the call failed.
    bool activate(const std::string& item, int x, int y);

    // Gives the watcher's name up, and takes it again.
    void leave();
    void comeBack();

    // The method's body (called by the bus, under the peer's lock).
    int answerRegisterItem(sd_bus_message* message);

private:
    BusPeer peer_;
    bool available_ = false;
    sd_bus_slot* slot_ = nullptr;
    // Touched only under the peer's lock.
    std::vector<std::string> registrations_;
};

}  // namespace qm::test
