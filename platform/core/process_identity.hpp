#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/development_overrides.hpp"

namespace qm {

enum class ProcessRole { app, tunnel, browserHandler };

// Where a program keeps its files (see the README's table of places).
struct Places {
    std::filesystem::path defaultsFile;       // user defaults
    std::filesystem::path keychainDirectory;  // one subdirectory per access group
    std::filesystem::path supportDirectory;   // application support / app-group container
    std::filesystem::path cachesDirectory;
    std::filesystem::path daemonSocket;

    // The places of `role` from the environment: QUILLMERE_HOME (app and
    // browser handler) or FERROWIN_STATE_DIR (tunnel) override the defaults,
    // which follow the XDG base directories (under HOME, or the home the
    // password database gives when HOME is unset) and /var/lib/ferrowin.
    // Without any home the app's places are empty paths, which the stores
    // refuse.
    static Places forRole(ProcessRole role);
    // Every place under one directory, for tests and the development service.
    static Places under(const std::filesystem::path& root);
};

// Who a program is: its role, its resource directory (what the bundle's
// resources were), its information keys and its places. A plain value: each
// program's main makes one (see standard) and gives it to its services set,
// which passes it, or the part of it that is needed, to what it makes; tests
// make their own. Nothing keeps one for the whole process.
struct ProcessIdentity {
    ProcessRole role = ProcessRole::app;
    std::filesystem::path resourceDirectory;
    std::map<std::string, std::string> infoKeys;
    Places places;
    // What a development build's environment changed (none in an installed
    // build): the resources above come from it, the program's main applies
    // the rest (trust anchors, hosts).
    DevelopmentOverrides development;

    std::optional<std::string> infoString(std::string_view key) const;
    // The file `name` among the resources, or nothing when it is not there.
    std::optional<std::filesystem::path> resource(std::string_view name) const;

    // The identity a program starts with: resources from the development
    // overrides or share/quillmere beside the executable, the built-in
    // information keys and the places of `role`. The first form reads the
    // overrides from the environment (only in a development build).
    static ProcessIdentity standard(ProcessRole role);
    static ProcessIdentity standard(ProcessRole role, DevelopmentOverrides development);
};

// The file `name` in the resource directory `directory`, or nothing when it is
// not there.
std::optional<std::filesystem::path> resourceIn(const std::filesystem::path& directory, std::string_view name);

// Information keys.
namespace InfoKey {
inline constexpr std::string_view keychainGroup = "OstaKeychainGroup";
inline constexpr std::string_view shortVersion = "CFBundleShortVersionString";
inline constexpr std::string_view buildVersion = "CFBundleVersion";
}  // namespace InfoKey

}  // namespace qm
