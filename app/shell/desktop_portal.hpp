// The file dialog of the desktop's portal, where one runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm {

// Qt picks its platform theme, and with it the file dialog, from the desktop
// it finds; outside a sandbox it never picks the portal's theme by itself.
// Where the user chose no theme (QT_QPA_PLATFORMTHEME unset), a session bus
// runs (DBUS_SESSION_BUS_ADDRESS) and the desktop portal is installed (its
// D-Bus service file under a folder of XDG_DATA_DIRS, /usr/local/share and
// /usr/share by default), the app asks for the "xdgdesktopportal" theme,
// which shows the portal's file chooser and otherwise keeps the desktop's
// theme. `environment` reads a variable (none: unset); `exists` tells
// whether a file exists.
std::optional<std::string> portalPlatformTheme(const std::function<std::optional<std::string>(const char*)>& environment,
                                               const std::function<bool(const std::string&)>& exists);

// Applies portalPlatformTheme() to this process; call it before the
// QApplication is made.
void useDesktopPortalWhereRunning();

}  // namespace qm
