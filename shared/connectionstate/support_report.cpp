#include "shared/connectionstate/support_report.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/system/host_info.hpp"
#include "shared/connectionstate/load_or_none.hpp"

namespace qm {

using namespace SupportConnectionReport;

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

std::optional<Pending> loadPending(const SharedSecureStore& store) {
    return loadOrNone<Pending>(store, Account::supportDiagnosticPending);
}

// Events of the journal under `account` when it belongs to the report `id`.
void appendJournal(const SharedSecureStore& store, std::vector<Event>& events, Account account, const std::string& id) {
    auto journal = loadOrNone<Journal>(store, account);
    if (!journal || journal->id != id) return;
    events.insert(events.end(), journal->events.begin(), journal->events.end());
}

}  // namespace

SupportReport::SupportReport(SharedSecureStore store, std::shared_ptr<const Clock> clock, std::string version)
    : store_(std::move(store)), clock_(std::move(clock)), version_(std::move(version)) {}

std::string SupportReport::versionOf(const ProcessIdentity& identity) {
    return identity.infoString(InfoKey::shortVersion).value_or("") + "." +
           identity.infoString(InfoKey::buildVersion).value_or("");
}

void SupportReport::record(std::string_view stage, std::string_view node, std::string_view transport,
                           std::string_view detail) noexcept {
    try {
        std::lock_guard guard(mutex_);
        auto marker = loadOrNone<Marker>(store_, Account::supportDiagnosticMarker);
        if (!marker) return;
        const Date now = clock_->now();
        // No lower bound: a start later than the local clock still counts.
        if (!(now - marker->started <= recordingWindow)) return;

        const Account account = journalAccount(store_);
        auto journal = loadOrNone<Journal>(store_, account);
        if (!journal || journal->id != marker->id) journal = Journal{marker->id, {}};
        if (journal->events.size() >= maximumJournalEvents) return;

        journal->events.push_back(
            Event{iso8601::formatWholeSeconds(now), redact(stage), redact(node), redact(transport), redact(detail)});
        store_.save(*journal, account);
    } catch (...) {
        // Recording is a side channel: the event is lost, the caller never hears of it.
    }
}

void SupportReport::begin(const std::string& token, const std::string& mode) {
    std::lock_guard guard(mutex_);
    const Date now = clock_->now();
    const std::string owner = ownerID(token);

    if (auto existing = loadPendingForBegin(store_); existing && existing->owner == owner) {
        // A start in the future counts as recent too.
        if (auto started = existing->report.startDate(); started && now - *started < pendingLifetime) {
            throw OstaError::message(std::string(reportBusyText));
        }
    }

    Report report;
    report.requestID = randomUUIDString();
    report.platform = reportPlatform;
    report.version = version_;
    report.os = redact(HostInfo::operatingSystemVersionString());
    report.model = hardwareModel();
    report.network = reportNetwork;
    report.mode = mode;
    report.startedAt = iso8601::formatWholeSeconds(now);
    report.events.push_back(Event{report.startedAt, "begin", "", "", "User requested diagnostics"});

    store_.save(Pending{owner, report}, Account::supportDiagnosticPending);
    store_.remove(Account::supportDiagnosticApp);
    store_.remove(Account::supportDiagnosticTunnel);
    try {
        store_.save(Marker{report.requestID, now}, Account::supportDiagnosticMarker);
    } catch (const Error&) {
        // No open report may exist without its marker.
        store_.remove(Account::supportDiagnosticPending);
        throw;
    }
}

void SupportReport::finishLocked(const std::string& result, const std::string& onlyRequestID) noexcept {
    auto pending = loadPending(store_);
    // A closed report is never finished twice.
    if (!pending || !pending->report.isOpen()) return;
    if (!onlyRequestID.empty() && pending->report.requestID != onlyRequestID) return;
    Report& report = pending->report;

    const Date now = clock_->now();
    const Date started = report.startDate().value_or(now);
    const Date finished = std::min(now, started + recordingWindow);

    std::vector<Event> events = report.events;
    appendJournal(store_, events, Account::supportDiagnosticApp, report.requestID);
    appendJournal(store_, events, Account::supportDiagnosticTunnel, report.requestID);
    // Text order of the ISO times is time order; equal times keep the order
    // above (the report's own, then the app's, then the extensions').
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    if (events.size() > maximumReportEvents) events.resize(maximumReportEvents);
    report.events = std::move(events);
    report.finishedAt = iso8601::formatWholeSeconds(finished);
    report.result = redact(result);
    try {
        store_.save(*pending, Account::supportDiagnosticPending);
    } catch (const Error&) {
        // The report stays open and is closed again by the next upload try.
    }
    store_.remove(Account::supportDiagnosticMarker);
    store_.remove(Account::supportDiagnosticApp);
    store_.remove(Account::supportDiagnosticTunnel);
}

void SupportReport::finish(const std::string& result) noexcept {
    std::lock_guard guard(mutex_);
    finishLocked(result, "");
}

void SupportReport::finishIfStill(const std::string& requestID, const std::string& result) noexcept {
    std::lock_guard guard(mutex_);
    finishLocked(result, requestID);
}

void SupportReport::removePendingIf(const std::string& requestID) {
    std::lock_guard guard(mutex_);
    auto stored = loadPending(store_);
    if (stored && stored->report.requestID == requestID) {
        store_.remove(Account::supportDiagnosticPending);
    }
}

boost::asio::awaitable<bool> SupportReport::submitPending(AccessAPI::Requests requests, std::string token) {
    const auto self = shared_from_this();

    // A report nobody closed: close it once its window is over.
    if (auto pending = loadPending(store_); pending && pending->report.isOpen()) {
        if (auto started = pending->report.startDate();
            started && clock_->now() - *started >= recordingWindow) {
            finishIfStill(pending->report.requestID, std::string(abandonedResult));
        }
    }

    auto pending = loadPending(store_);
    if (!pending || pending->report.isOpen()) co_return false;
    const auto started = pending->report.startDate();
    if (!started || clock_->now() - *started >= pendingLifetime) {
        removePendingIf(pending->report.requestID);
        co_return false;
    }
    if (!pending->isOwnedBy(token)) co_return false;

    {
        std::lock_guard guard(mutex_);
        if (uploading_) co_return false;
        uploading_ = true;
    }
    // Clears the flag when the upload ends, on every path.
    struct UploadFlag {
        SupportReport& report;
        ~UploadFlag() {
            std::lock_guard guard(report.mutex_);
            report.uploading_ = false;
        }
    } flag{*this};

    std::string body;
    try {
        body = json::encodeText(pending->report);
    } catch (const std::exception&) {
        co_return false;
    }

    Reply reply;
    try {
        reply = co_await AccessAPI::request<Reply>(std::move(requests), std::string(uploadPath), token,
                                                   std::move(body));
    } catch (const std::exception&) {
        // The report stays pending for the next call.
        co_return false;
    }
    if (!reply.ok) co_return false;

    removePendingIf(pending->report.requestID);
    co_return true;
}

}  // namespace qm
