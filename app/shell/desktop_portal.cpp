/*
 * Decides whether this process should ask Qt for the portal's platform theme, and puts the choice
 * in the environment. The decision takes its environment and file lookups as functions, so it can
 * run without touching the real system.
 */
#include "app/shell/desktop_portal.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qm {

std::optional<std::string> portalPlatformTheme(const std::function<std::optional<std::string>(const char*)>& environment,
                                               const std::function<bool(const std::string&)>& exists) {
    const auto chosen = environment("QT_QPA_PLATFORMTHEME");
    if (chosen && !chosen->empty()) return std::nullopt;
    const auto bus = environment("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || bus->empty()) return std::nullopt;
    auto folders = environment("XDG_DATA_DIRS");
    // An empty list falls back to the default folders just as an unset one does.
    if (!folders || folders->empty()) folders = "/usr/local/share:/usr/share";
    std::istringstream list(*folders);
    for (std::string folder; std::getline(list, folder, ':');) {
        // With "/opt/share::data:/usr/share" the empty entry and the relative "data" are passed
        // over, and the two absolute folders are tried in order.
        if (folder.empty() || folder.front() != '/') continue;
        if (exists(folder + "/dbus-1/services/org.freedesktop.portal.Desktop.service")) return "xdgdesktopportal";
    }
    return std::nullopt;
}

void useDesktopPortalWhereRunning() {
    const auto theme = portalPlatformTheme(
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        },
        [](const std::string& file) {
            // With an error code a folder that cannot be read counts as having no file, instead of
            // throwing.
            std::error_code error;
            return std::filesystem::is_regular_file(file, error);
        });
    if (theme) ::setenv("QT_QPA_PLATFORMTHEME", theme->c_str(), 0);
}

}  // namespace qm
