#include "shared/connectionstate/support_report_lifecycle.hpp"

#include <algorithm>
#include <mutex>

#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/system/host_info.hpp"
#include "shared/connectionstate/load_or_none.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::SupportConnectionReport {
namespace {

using Account = SharedSecureStore::Account;

// Loads the pending report for `begin`: a store that cannot be read is the
// caller's error, but a stored record that no longer decodes is no report
// (otherwise it would block every new report for good).
std::optional<Pending> loadPendingForBegin(const SharedSecureStore& store) {
    try {
        return store.load<Pending>(Account::supportDiagnosticPending);
    } catch (const Error& error) {
        if (error.domain() == ErrorDomain::json) return std::nullopt;
        throw;
    }
}

std::string bundleVersion() {
    const auto identity = ProcessIdentity::current();
    return identity.infoString(InfoKey::shortVersion).value_or("") + "." +
           identity.infoString(InfoKey::buildVersion).value_or("");
}

// Events of the journal under `account` when it belongs to the report `id`.
void appendJournal(const SharedSecureStore& store, std::vector<Event>& events, Account account, const std::string& id) {
    auto journal = loadOrNone<Journal>(store, account);
    if (!journal || journal->id != id) return;
    events.insert(events.end(), journal->events.begin(), journal->events.end());
}

}  // namespace

std::optional<Date> Report::startDate() const { return iso8601::parse(startedAt); }

bool Pending::isOwnedBy(std::string_view token) const noexcept {
    try {
        return owner == ownerID(token);
    } catch (const Error&) {
        return false;
    }
}

std::string ownerID(std::string_view token) { return joinHex(sha256DigestHex(sha256(token))); }

std::string hardwareModel() { return redact(HostInfo::hardwareModel()); }

void begin(const SharedSecureStore& store, const Clock& clock, const std::string& token, const std::string& mode) {
    std::lock_guard guard(lock());
    const Date now = clock.now();
    const std::string owner = ownerID(token);

    if (auto existing = loadPendingForBegin(store); existing && existing->owner == owner) {
        // A start in the future counts as recent too.
        if (auto started = existing->report.startDate(); started && now - *started < pendingLifetime) {
            throw OstaError::message(std::string(reportBusyText));
        }
    }

    Report report;
    report.requestID = randomUUIDString();
    report.platform = reportPlatform;
    report.version = bundleVersion();
    report.os = redact(HostInfo::operatingSystemVersionString());
    report.model = hardwareModel();
    report.network = reportNetwork;
    report.mode = mode;
    report.startedAt = iso8601::formatWholeSeconds(now);
    report.events.push_back(Event{report.startedAt, "begin", "", "", "User requested diagnostics"});

    store.save(Pending{owner, report}, Account::supportDiagnosticPending);
    store.remove(Account::supportDiagnosticApp);
    store.remove(Account::supportDiagnosticTunnel);
    try {
        store.save(Marker{report.requestID, now}, Account::supportDiagnosticMarker);
    } catch (const Error&) {
        // No open report may exist without its marker.
        store.remove(Account::supportDiagnosticPending);
        throw;
    }
}

namespace {

// Closes the open pending report, when there is one and it is the report
// `onlyRequestID` (any open report when that is empty). Runs under lock().
void finishLocked(const SharedSecureStore& store, const Clock& clock, const std::string& result,
                  const std::string& onlyRequestID) noexcept {
    auto pending = loadOrNone<Pending>(store, Account::supportDiagnosticPending);
    // A closed report is never finished twice.
    if (!pending || !pending->report.isOpen()) return;
    if (!onlyRequestID.empty() && pending->report.requestID != onlyRequestID) return;
    Report& report = pending->report;

    const Date now = clock.now();
    const Date started = report.startDate().value_or(now);
    const Date finished = std::min(now, started + recordingWindow);

    std::vector<Event> events = report.events;
    appendJournal(store, events, Account::supportDiagnosticApp, report.requestID);
    appendJournal(store, events, Account::supportDiagnosticTunnel, report.requestID);
    // Text order of the ISO times is time order; equal times keep the order
    // above (the report's own, then the app's, then the extensions').
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    if (events.size() > maximumReportEvents) events.resize(maximumReportEvents);
    report.events = std::move(events);
    report.finishedAt = iso8601::formatWholeSeconds(finished);
    report.result = redact(result);
    try {
        store.save(*pending, Account::supportDiagnosticPending);
    } catch (const Error&) {
        // The report stays open and is closed again by the next upload try.
    }
    store.remove(Account::supportDiagnosticMarker);
    store.remove(Account::supportDiagnosticApp);
    store.remove(Account::supportDiagnosticTunnel);
}

}  // namespace

void finish(const SharedSecureStore& store, const Clock& clock, const std::string& result) noexcept {
    std::lock_guard guard(lock());
    finishLocked(store, clock, result, "");
}

void finishIfStill(const SharedSecureStore& store, const Clock& clock, const std::string& requestID,
                   const std::string& result) noexcept {
    std::lock_guard guard(lock());
    finishLocked(store, clock, result, requestID);
}

std::optional<std::string> pendingStatusText(const SharedSecureStore& store) noexcept {
    auto pending = loadOrNone<Pending>(store, Account::supportDiagnosticPending);
    if (!pending) return std::nullopt;
    auto access = loadOrNone<DeviceAccess>(store, Account::active);
    if (!access || !pending->isOwnedBy(access->token)) return std::nullopt;
    return std::string(pending->report.isOpen() ? checkingText : savedText);
}

}  // namespace qm::SupportConnectionReport
