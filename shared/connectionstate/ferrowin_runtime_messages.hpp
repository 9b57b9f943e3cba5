#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"

// The records the app and the tunnel exchange while the tunnel runs: the app's
// settings (sent about once a second and inside the start option), the start
// option itself, and the tunnel's reply. All in the platform form; encoding is
// deterministic (declaration order, absent optionals left out), because the
// tunnel tells a new support report from the one it has by the marker's bytes.
namespace qm {
class ConnectionDiagnostics;
class SharedSecureStore;
}  // namespace qm

namespace qm::FerrowinRuntime {

// The only kind of settings there is.
inline constexpr std::string_view directSyncKind = "direct-sync";
// The one start option the app passes; its value is the bootstrap's JSON.
inline constexpr std::string_view bootstrapOptionKey = "com.quillmere.direct.bootstrap";
// Largest settings message and bootstrap the tunnel takes.
inline constexpr std::size_t maximumSettingsBytes = 8192;
// Largest reply the app takes.
inline constexpr std::size_t maximumReplyBytes = 60000;
// The tunnel trims the journal in its reply until its JSON is below this.
inline constexpr std::size_t replyJournalBytesBound = 24001;

// The app's state for the tunnel: the JSON of the user's diagnostics consent
// and of the open support report's marker, each absent when there is none.
struct Settings {
    std::string kind = std::string(directSyncKind);
    std::optional<Bytes> consent;
    std::optional<Bytes> marker;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("kind", &Settings::kind), json::field("consent", &Settings::consent),
                          json::field("marker", &Settings::marker)};
    }
};

// The start option: the device's access token and the settings.
struct Bootstrap {
    std::string token;
    Settings settings;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("token", &Bootstrap::token), json::field("settings", &Bootstrap::settings)};
    }
};

// The tunnel's answer to the settings: its progress text, and the JSON of its
// browser tunnel state and of its support journal when it has them.
struct Reply {
    std::string progress;
    std::optional<Bytes> browser;
    std::optional<Bytes> journal;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("progress", &Reply::progress), json::field("browser", &Reply::browser),
                          json::field("journal", &Reply::journal)};
    }
};

// The receivers' rules. Each answers none for a message it must not take:
// settings and bootstrap over 8,192 bytes, undecodable, or of a kind other
// than "direct-sync"; a reply over 60,000 bytes or undecodable.
std::optional<Settings> acceptSettings(const Bytes& message);
std::optional<Bootstrap> acceptBootstrap(const Bytes& option);
std::optional<Reply> acceptReply(const Bytes& message);

// --- App side ---

// The settings to send now: the user's diagnostics consent and the marker
// stored under "support-diagnostic-marker" in `store`, each as its JSON when there is one.
// Never fails: a part that cannot be read or encoded is left out.
Settings currentSettings(const SharedSecureStore& store);

// Keeps what a reply brings: its browser tunnel state under
// "browser-tunnel-state" (for the browser handler), and its journal under
// "support-diagnostic-tunnel" when the journal belongs to the stored marker's
// report and holds at most 120 events, both in `store`. Each part is skipped
// on its own when it does not decode or cannot be stored; the progress text is
// the caller's.
void applyReply(const SharedSecureStore& store, const Reply& reply);

// --- Tunnel side ---

// Takes the settings (from a settings message or the start option): keeps the
// consent in memory, drops the tunnel's journal when the marker is not the one
// stored (absent and present differ; two absent markers are equal), stores
// the new marker (absent removes it), then lets diagnostics purge what waits
// when consent is now off (`diagnostics`: this program's service). Never fails.
void applySettings(const Settings& settings, ConnectionDiagnostics& diagnostics);

// The reply to a settings message: the progress text, the stored browser
// tunnel state unchanged, and the stored journal with its oldest events
// dropped until its JSON is shorter than 24,001 bytes (a journal that does not
// decode is passed on as stored).
Reply makeReply();

}  // namespace qm::FerrowinRuntime
