// The main of the tray's tests: a display of their own, a private session
// bus with a tray watcher on it (so Qt shows its item over D-Bus), then a
// QApplication on that display, since the tray's menu is a widget. Views are
// drawn by the software renderer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtQml/QQmlExtensionPlugin>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/app/tray/tray_desktop.hpp"

Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

namespace qm::test {
namespace {
TrayDesktop* current = nullptr;
}
TrayDesktop* trayDesktop() { return current; }
}  // namespace qm::test

int main(int argc, char* argv[]) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no desktop.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;

    std::unique_ptr<qm::test::VirtualDisplay> display;
    std::unique_ptr<qm::test::PrivateBus> bus;
    std::unique_ptr<qm::test::FakeStatusNotifierWatcher> watcher;
    std::unique_ptr<qm::test::TrayDesktop> desktop;
    if (!listing) {
        display = std::make_unique<qm::test::VirtualDisplay>();
        bus = std::make_unique<qm::test::PrivateBus>();
        if (bus->available()) watcher = std::make_unique<qm::test::FakeStatusNotifierWatcher>(bus->address());
    }
    if (display && display->available() && watcher && watcher->available()) {
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        desktop = std::make_unique<qm::test::TrayDesktop>(qm::test::TrayDesktop{*display, *bus, *watcher});
        qm::test::current = desktop.get();
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    qm::test::current = nullptr;
    return result;
}
