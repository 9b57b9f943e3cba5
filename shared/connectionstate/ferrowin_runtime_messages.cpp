/*
 * Carries the support report and consent between app and tunnel. The app sends currentSettings;
 * the tunnel checks them with acceptSettings or acceptBootstrap, takes them in with applySettings
 * and answers with makeReply, which the app checks with acceptReply and stores with applyReply. On
 * the tunnel side the consent, progress line and value map share one lock, while the app side
 * works through its secure store.
 */
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"

#include <mutex>

#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/load_or_none.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

namespace {

using Account = SharedSecureStore::Account;

// The limit is inclusive and checked before decoding: with 8,192, a message of 8,192 bytes is
// decoded and one of 8,193 is refused unread.
template <class T>
std::optional<T> decodeWithin(const Bytes& bytes, std::size_t limit) {
    if (bytes.size() > limit) return std::nullopt;
    try {
        return json::decodeBytes<T>(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

template <class T>
void saveOrSkip(const SharedSecureStore& store, const T& record, Account account) {
    try {
        store.save(record, account);
    } catch (const Error&) {
        // The next reply brings the part again.
    }
}

}  // namespace

std::optional<FerrowinRuntime::Settings> FerrowinRuntime::acceptSettings(const Bytes& message) {
    auto settings = decodeWithin<Settings>(message, maximumSettingsBytes);
    if (!settings || settings->kind != directSyncKind) return std::nullopt;
    return settings;
}

std::optional<FerrowinRuntime::Bootstrap> FerrowinRuntime::acceptBootstrap(const Bytes& option) {
    auto bootstrap = decodeWithin<Bootstrap>(option, maximumSettingsBytes);
    if (!bootstrap || bootstrap->settings.kind != directSyncKind) return std::nullopt;
    return bootstrap;
}

std::optional<FerrowinRuntime::Reply> FerrowinRuntime::acceptReply(const Bytes& message) {
    return decodeWithin<Reply>(message, maximumReplyBytes);
}

// An absent part does not mean "unchanged" to the receiver: applySettings clears the consent when
// it is absent, and removes the stored marker together with its journal when the marker is.
FerrowinRuntime::Settings FerrowinRuntime::currentSettings(const SharedSecureStore& store,
                                                           const ConnectionDiagnostics& diagnostics) {
    Settings settings;
    if (auto consent = diagnostics.loadConsent()) {
        try {
            settings.consent = json::encodeBytes(*consent);
        } catch (const Error&) {
            settings.consent.reset();
        }
    }
    if (auto marker = loadOrNone<SupportConnectionReport::Marker>(store, Account::supportDiagnosticMarker)) {
        try {
            settings.marker = json::encodeBytes(*marker);
        } catch (const Error&) {
            settings.marker.reset();
        }
    }
    return settings;
}

void FerrowinRuntime::applyReply(const SharedSecureStore& store, const Reply& reply) {
    if (reply.browser) {
        // Passing the record's own size as the limit turns the size check off; acceptReply has the
        // bound for the whole reply.
        if (auto state = decodeWithin<BrowserTunnelState>(*reply.browser, reply.browser->size())) {
            saveOrSkip(store, *state, Account::browserTunnelState);
        }
    }
    if (!reply.journal) return;
    auto journal = decodeWithin<SupportConnectionReport::Journal>(*reply.journal, reply.journal->size());
    if (!journal) return;
    // The marker is loaded afresh because the report may have changed since the tunnel wrote this
    // journal; a journal with another id, or with no marker to compare, is dropped.
    auto marker = loadOrNone<SupportConnectionReport::Marker>(store, Account::supportDiagnosticMarker);
    if (!marker) return;
    if (journal->id != marker->id || journal->events.size() > SupportConnectionReport::maximumJournalEvents) return;
    saveOrSkip(store, *journal, Account::supportDiagnosticTunnel);
}

void FerrowinRuntime::applySettings(const Settings& settings, ConnectionDiagnostics& diagnostics) {
    const auto markerKey = SharedSecureStore::accountName(Account::supportDiagnosticMarker);
    const auto journalKey = SharedSecureStore::accountName(Account::supportDiagnosticTunnel);
    {
        // One lock spans the comparison and both updates, so makeReply never sees a new marker
        // beside the old report's journal.
        std::lock_guard guard(lock());
        tunnelConsent_ = settings.consent;
        auto& map = values();
        // The comparison must come before the marker is overwritten below. The iterator is used
        // again after the journal's erase, so the map has to keep iterators to other entries
        // valid.
        const auto stored = map.find(markerKey);
        const bool sameMarker = stored == map.end() ? !settings.marker
                                                    : settings.marker && *settings.marker == stored->second;
        // The tunnel's journal belongs to the report of the marker it had.
        if (!sameMarker) {
            if (auto journal = map.find(journalKey); journal != map.end()) map.erase(journal);
        }
        if (settings.marker) {
            map.insert_or_assign(std::string(markerKey), *settings.marker);
        } else if (stored != map.end()) {
            map.erase(stored);
        }
    }
    // Runs after the lock is released and the new consent is in place, so the purge judges by the
    // settings just received.
    diagnostics.purgeIfNotConsented();
}

FerrowinRuntime::Reply FerrowinRuntime::makeReply() const {
    std::lock_guard guard(lock());
    const auto& map = values();
    Reply reply;
    const auto journalKey = SharedSecureStore::accountName(Account::supportDiagnosticTunnel);
    if (auto stored = map.find(journalKey); stored != map.end()) {
        auto journal = decodeWithin<SupportConnectionReport::Journal>(stored->second, stored->second.size());
        if (!journal) {
            // Passed on undecoded, so its size is not trimmed here.
            reply.journal = stored->second;
        } else {
            Bytes current = stored->second;
            bool encoded = true;
            // Each pass drops the oldest event and encodes the whole journal again to measure it.
            // At 24,000 bytes the stored bytes go out untouched; at 24,001 at least one event
            // goes. With no events left the loop ends, whatever the size.
            while (current.size() >= replyJournalBytesBound && !journal->events.empty()) {
                journal->events.erase(journal->events.begin());
                try {
                    current = json::encodeBytes(*journal);
                } catch (const Error&) {
                    encoded = false;
                    break;
                }
            }
            // A failed encoding leaves out only the journal; the progress text and browser state
            // are still sent.
            if (encoded) reply.journal = std::move(current);
        }
    }
    // Read directly rather than through currentProgress, which takes the lock already held here.
    reply.progress = progressText_;
    const auto browserKey = SharedSecureStore::accountName(Account::browserTunnelState);
    if (auto stored = map.find(browserKey); stored != map.end()) reply.browser = stored->second;
    return reply;
}

}  // namespace qm
