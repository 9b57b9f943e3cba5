/*
 * Works out where a process keeps its files and joins that with its role, resource directory and
 * information keys. ProcessIdentity::standard takes the overrides, then asks Places::forRole,
 * which chooses between a system layout for the tunnel, a layout under one root, and per-user XDG
 * directories. An unknown home travels on as an empty path instead of an exception, so code that
 * joins paths onto it has to test for empty first.
 */
#include "platform/core/process_identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#include <system_error>

#include "platform/core/build_info.hpp"

namespace qm {
namespace {

// An unset variable and one set to an empty string both give an empty path, so callers need only
// one test.
std::filesystem::path envPath(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

// The user's home: HOME, or the password database's entry for this user
// when HOME is unset or not absolute. Never a shared folder such as /tmp,
// where another user could make our folders first; empty when there is none.
std::filesystem::path homeDirectory() {
    if (auto home = envPath("HOME"); home.is_absolute()) return home;
    // getpwuid_r stores the entry's strings in this buffer, so pw_dir is valid only while the
    // buffer lives; the path takes its own copy. A user without an entry gives result 0 with
    // `found` null, hence both tests.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        std::filesystem::path home(found->pw_dir);
        if (home.is_absolute()) return home;
    }
    return {};
}

// An XDG base directory, or empty when neither it nor the home is known (the
// stores then refuse to work rather than fall back to a relative path).
std::filesystem::path xdg(const char* name, const char* fallbackUnderHome) {
    auto path = envPath(name);
    // A relative value is ignored, as the XDG specification asks: XDG_CONFIG_HOME=conf falls
    // through to .config under the home.
    if (!path.empty() && path.is_absolute()) return path;
    const auto home = homeDirectory();
    if (home.empty()) return {};
    return home / fallbackUnderHome;
}

std::filesystem::path executableDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

Places Places::forRole(ProcessRole role) {
    if (role == ProcessRole::tunnel) {
        auto state = envPath("FERROWIN_STATE_DIR");
        if (state.empty()) state = "/var/lib/ferrowin";
        Places places;
        places.defaultsFile = state / "defaults.json";
        places.keychainDirectory = state / "keychain";
        places.supportDirectory = state;
        places.cachesDirectory = state / "cache";
        auto socket = envPath("FERROWIN_SOCKET");
        places.daemonSocket = socket.empty() ? std::filesystem::path("/run/ferrowin/ferrowin.sock") : socket;
        return places;
    }
    // The app and the browser handler share this branch and so see the same files. It returns
    // before the XDG variables and FERROWIN_SOCKET are read, so the socket then lies under the
    // same root.
    if (auto home = envPath("QUILLMERE_HOME"); !home.empty()) return under(home);
    Places places;
    // Without a home every place stays empty and the stores refuse to work.
    const auto inside = [](const std::filesystem::path& base, const std::filesystem::path& rest) {
        // Joining onto an empty base would give a relative path such as quillmere/defaults.json,
        // so the emptiness is passed on.
        return base.empty() ? base : base / rest;
    };
    places.defaultsFile = inside(xdg("XDG_CONFIG_HOME", ".config"), "quillmere/defaults.json");
    const auto data = inside(xdg("XDG_DATA_HOME", ".local/share"), "quillmere");
    places.keychainDirectory = inside(data, "keychain");
    places.supportDirectory = data;
    places.cachesDirectory = xdg("XDG_CACHE_HOME", ".cache");
    // The socket does not depend on the home and has a value even when no home is found.
    auto socket = envPath("FERROWIN_SOCKET");
    places.daemonSocket = socket.empty() ? std::filesystem::path("/run/ferrowin/ferrowin.sock") : socket;
    return places;
}

Places Places::under(const std::filesystem::path& root) {
    Places places;
    places.defaultsFile = root / "config" / "defaults.json";
    places.keychainDirectory = root / "data" / "keychain";
    places.supportDirectory = root / "data";
    places.cachesDirectory = root / "cache";
    places.daemonSocket = root / "run" / "ferrowin.sock";
    return places;
}

std::optional<std::string> ProcessIdentity::infoString(std::string_view key) const {
    auto it = infoKeys.find(std::string(key));
    if (it == infoKeys.end()) return std::nullopt;
    return it->second;
}

std::optional<std::filesystem::path> resourceIn(const std::filesystem::path& directory, std::string_view name) {
    if (directory.empty()) return std::nullopt;
    auto path = directory / std::string(name);
    std::error_code ec;
    // With the error_code overload a failed check does not throw and counts as absent.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> ProcessIdentity::resource(std::string_view name) const {
    return resourceIn(resourceDirectory, name);
}

ProcessIdentity ProcessIdentity::standard(ProcessRole role) {
    return standard(role, DevelopmentOverrides::fromEnvironment());
}

ProcessIdentity ProcessIdentity::standard(ProcessRole role, DevelopmentOverrides development) {
    ProcessIdentity identity;
    identity.role = role;
    // Reads development.resources, so it has to come before the move below. For a program in
    // /opt/x/bin the default is /opt/x/bin/../share/quillmere.
    identity.resourceDirectory = development.resources.value_or(executableDirectory() / ".." / "share" / "quillmere");
    identity.development = std::move(development);
    identity.infoKeys = buildinfo::infoKeys();
    identity.places = Places::forRole(role);
    return identity;
}

}  // namespace qm
