#pragma once

// The records the app and the tunnel exchange while the tunnel runs: the app's
// settings (sent about once a second and inside the start option), the start
// option itself, and the tunnel's reply. All in the platform form; encoding is
// deterministic (declaration order, absent optionals left out), because the
// tunnel tells a new support report from the one it has by the marker's bytes.
// The operations on them are FerrowinRuntime's (ferrowin_runtime.hpp).

#include <optional>
#include <string>
#include <tuple>

#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"

namespace qm {

// The app's state for the tunnel: the JSON of the user's diagnostics consent
// and of the open support report's marker, each absent when there is none.
struct FerrowinRuntime::Settings {
    std::string kind = std::string(directSyncKind);
    std::optional<Bytes> consent;
    std::optional<Bytes> marker;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("kind", &Settings::kind), json::field("consent", &Settings::consent),
                          json::field("marker", &Settings::marker)};
    }
};

// The start option: the device's access token and the settings.
struct FerrowinRuntime::Bootstrap {
    std::string token;
    Settings settings;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &Bootstrap::token), json::field("settings", &Bootstrap::settings)};
    }
};

// The tunnel's answer to the settings: its progress text, and the JSON of its
// browser tunnel state and of its support journal when it has them.
struct FerrowinRuntime::Reply {
    std::string progress;
    std::optional<Bytes> browser;
    std::optional<Bytes> journal;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("progress", &Reply::progress), json::field("browser", &Reply::browser),
                          json::field("journal", &Reply::journal)};
    }
};

}  // namespace qm
