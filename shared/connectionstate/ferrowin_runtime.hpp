#pragma once

// The tunnel's runtime state: the runtime value store and, under its lock,
// the consent copy and the progress line; the records the app and the tunnel
// exchange while the tunnel runs (ferrowin_runtime_messages.hpp) and the
// operations on both sides.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "shared/controlplane/runtime_value_store.hpp"

namespace qm {

class ConnectionDiagnostics;
class SharedSecureStore;

// One object per tunnel program, made by its services set (a test makes its
// own) and passed to the provider, the tunnel's shared secure store and its
// diagnostics. Nothing is persisted; everything starts empty.
class FerrowinRuntime : public RuntimeValueStore {
public:
    struct Settings;   // ferrowin_runtime_messages.hpp
    struct Bootstrap;  // ferrowin_runtime_messages.hpp
    struct Reply;      // ferrowin_runtime_messages.hpp

    // The only kind of settings there is.
    static constexpr std::string_view directSyncKind = "direct-sync";
    // The one start option the app passes; its value is the bootstrap's JSON.
    static constexpr std::string_view bootstrapOptionKey = "com.quillmere.direct.bootstrap";
    // Largest settings message and bootstrap the tunnel takes.
    static constexpr std::size_t maximumSettingsBytes = 8192;
    // Largest reply the app takes.
    static constexpr std::size_t maximumReplyBytes = 60000;
    // The tunnel trims the journal in its reply until its JSON is below this.
    static constexpr std::size_t replyJournalBytesBound = 24001;
    // Longest progress line kept, in user-perceived characters.
    static constexpr std::size_t maximumProgressCharacters = 200;

    // The tunnel's in-memory copy of the user's diagnostics consent (the JSON
    // of the consent record), absent at first; touch only while holding lock().
    std::optional<Bytes>& tunnelConsent() noexcept { return tunnelConsent_; }
    // The same copy under the name the settings exchange gives it: the consent
    // of the last settings received.
    std::optional<Bytes>& receivedConsent() noexcept { return tunnelConsent_; }
    // The tunnel's last published progress line (at most 200 characters),
    // empty at first; the runtime reply carries it to the app. Touch only
    // while holding lock().
    std::string& progressText() noexcept { return progressText_; }

    // Publishes `text` as the progress line: its first 200 user-perceived
    // characters, set under lock(). Callable from any thread.
    void publishProgress(std::string_view text);
    // The progress line now, read under lock(). Callable from any thread.
    std::string currentProgress() const;

    // --- The receivers' rules (ferrowin_runtime_messages.cpp) ---
    // Each answers none for a message it must not take: settings and
    // bootstrap over 8,192 bytes, undecodable, or of a kind other than
    // "direct-sync"; a reply over 60,000 bytes or undecodable.
    static std::optional<Settings> acceptSettings(const Bytes& message);
    static std::optional<Bootstrap> acceptBootstrap(const Bytes& option);
    static std::optional<Reply> acceptReply(const Bytes& message);

    // --- App side ---

    // The settings to send now: the user's diagnostics consent (as
    // `diagnostics`, the program's service, loads it) and the marker stored
    // under "support-diagnostic-marker" in `store`, each as its JSON when
    // there is one. Never fails: a part that cannot be read or encoded is left
    // out.
    static Settings currentSettings(const SharedSecureStore& store, const ConnectionDiagnostics& diagnostics);

    // Keeps what a reply brings: its browser tunnel state under
    // "browser-tunnel-state" (for the browser handler), and its journal under
    // "support-diagnostic-tunnel" when the journal belongs to the stored
    // marker's report and holds at most 120 events, both in `store`. Each part
    // is skipped on its own when it does not decode or cannot be stored; the
    // progress text is the caller's.
    static void applyReply(const SharedSecureStore& store, const Reply& reply);

    // --- Tunnel side ---

    // Takes the settings (from a settings message or the start option): keeps
    // the consent in memory, drops the tunnel's journal when the marker is not
    // the one stored (absent and present differ; two absent markers are
    // equal), stores the new marker (absent removes it), then lets diagnostics
    // purge what waits when consent is now off (`diagnostics`: this program's
    // service). Never fails.
    void applySettings(const Settings& settings, ConnectionDiagnostics& diagnostics);

    // The reply to a settings message: the progress text, the stored browser
    // tunnel state unchanged, and the stored journal with its oldest events
    // dropped until its JSON is shorter than 24,001 bytes (a journal that does
    // not decode is passed on as stored).
    Reply makeReply() const;

private:
    std::optional<Bytes> tunnelConsent_;
    std::string progressText_;
};

}  // namespace qm
