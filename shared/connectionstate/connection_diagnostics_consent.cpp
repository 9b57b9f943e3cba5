/*
 * Reads the diagnostics consent from one of two sources and writes it to one. With a tunnel
 * runtime state present, loading decodes the copy held there; otherwise it decodes the
 * secure-store item. A missing group, a failed load and data that does not decode all end as no
 * consent, which isOn counts as off. Setting a consent saves the store item first and touches
 * queued events only once that succeeded.
 */
#include <mutex>
#include <stdexcept>

#include "platform/crypto/uuid.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"

namespace qm {
namespace {

// The consent item in the shared access group; none when the program carries
// no group, and then the consent can be neither read nor written.
std::optional<SecureItemKey> consentItem(const ConnectionDiagnostics::ConsentPlace& place) {
    if (!place.group) return std::nullopt;
    return SecureItemKey{*place.group, std::string(ConnectionDiagnostics::consentService),
                         std::string(ConnectionDiagnostics::consentAccount)};
}

std::optional<ConnectionDiagnostics::Consent> decodeConsent(const Bytes& data) {
    try {
        return json::decodeBytes<ConnectionDiagnostics::Consent>(data);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

// Only the tunnel role keeps the runtime state; one passed for another role is dropped, because
// loadConsent picks its source by whether that pointer is set. A tunnel without it is refused,
// since it would fall through to the store item.
ConnectionDiagnostics::ConsentPlace ConnectionDiagnostics::ConsentPlace::of(const ProcessIdentity& identity,
                                                                            SecureFileStore items,
                                                                            std::shared_ptr<FerrowinRuntime> tunnel) {
    if (identity.role == ProcessRole::tunnel && !tunnel) {
        throw std::invalid_argument("ConnectionDiagnostics: the tunnel's consent needs its runtime state");
    }
    ConsentPlace place;
    place.group = identity.infoString(InfoKey::keychainGroup);
    place.items = std::move(items);
    if (identity.role == ProcessRole::tunnel) place.tunnel = std::move(tunnel);
    return place;
}

bool ConnectionDiagnostics::isOn(const std::optional<Consent>& consent) { return consent && consent->enabled; }

std::optional<ConnectionDiagnostics::Consent> ConnectionDiagnostics::loadConsent() const {
    if (consent_.tunnel) {
        // The daemon never reads the user's store: its consent is the copy that
        // the app's last settings message carried.
        std::optional<Bytes> copy;
        {
            // The lock covers just the copy; decoding runs on the local bytes after its release.
            std::lock_guard lock(consent_.tunnel->lock());
            copy = consent_.tunnel->tunnelConsent();
        }
        if (!copy) return std::nullopt;
        return decodeConsent(*copy);
    }
    const auto item = consentItem(consent_);
    if (!item) return std::nullopt;
    const auto loaded = consent_.items.load(*item);
    if (loaded.status != SecureFileStore::success) return std::nullopt;
    return decodeConsent(loaded.data);
}

bool ConnectionDiagnostics::setConsent(bool enabled) {
    const auto item = consentItem(consent_);
    if (!item) return false;
    const auto service = shared_from_this();
    Bytes data;
    try {
        Consent consent;
        consent.enabled = enabled;
        // Setting the same choice again still changes the id, so an upload begun under the old one
        // no longer matches in finishUpload and leaves the pending file alone.
        consent.id = randomUUIDString();
        consent.since = service->now();
        data = json::encodeBytes(consent);
    } catch (const std::exception&) {
        return false;
    }
    SecureFileStore store = consent_.items;
    if (store.save(*item, data) != SecureFileStore::success) return false;
    service->purgeIfNotConsented();
    if (enabled) {
        service->record("consent_enabled", "", "", 0, "", "", "", "", std::nullopt, std::nullopt, 1, std::nullopt);
    }
    return true;
}

}  // namespace qm
