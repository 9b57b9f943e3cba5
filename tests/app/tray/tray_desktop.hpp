#pragma once

// The desktop the tray's tests run on: a display of their own (Xvfb) and a
// private session bus with a tray watcher, made by their main before the
// QApplication. None when either cannot be had here; the tests then skip.

#include "tests/support/fake_status_notifier_watcher.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/virtual_display.hpp"

namespace qm::test {

struct TrayDesktop {
    VirtualDisplay& display;
    PrivateBus& bus;
    FakeStatusNotifierWatcher& watcher;
};

// The tests' desktop, or null.
TrayDesktop* trayDesktop();

}  // namespace qm::test
