#pragma once

// The messages the app and its browser host send the running tunnel, as the
// tunnel tells them apart. Each message is tried against the kinds in a fixed
// order and the first that matches wins; a message that fails a test goes on
// to the next one, and one that matches nothing gets no reply at all (which
// is not the same as an empty reply).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"

namespace qm {

struct ProviderAppMessage {
    enum class Kind {
        directSync,          // the app's settings; answered with the runtime reply
        siteStatus,          // a browser asks how the tunnel treats a site
        snapshot,            // "connection-snapshot"; answered with the snapshot
        diagnosticsChanged,  // "diagnostics-changed"; answered with zero bytes
        unknown,             // answered with no reply
    };

    Kind kind = Kind::unknown;
    // The settings of a directSync message.
    std::optional<FerrowinRuntime::Settings> settings;
    // The checked site name of a siteStatus message.
    std::string domain;

    // Largest site-status message parsed, in bytes.
    static constexpr std::size_t maximumSiteStatusBytes = 1024;
    static constexpr std::string_view siteStatusType = "browser-site-status";
    // The whole message, 19 bytes, no terminator.
    static constexpr std::string_view diagnosticsChangedMessage = "diagnostics-changed";

    // Tries, in order: settings (at most 8,192 bytes, decodes, kind
    // "direct-sync"); site status (at most 1,024 bytes, a JSON object whose
    // string "type" is "browser-site-status" and whose "domain" passes
    // BrowserServiceBridge::normalizedDomain); the exact bytes
    // "connection-snapshot"; the exact bytes "diagnostics-changed". Pure,
    // never throws; safe on any thread.
    static ProviderAppMessage classify(const Bytes& message);
};

}  // namespace qm
