/*
 * Folds, trims and encodes diagnostics events, working only on the values passed in and not on the
 * service's fields or file. The functions share one order, oldest event first: merging searches
 * from the back, trimming and the file limit cut from the front, and a batch takes the front and
 * sheds from its own back. Event ids tie a batch to the pending list.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "platform/crypto/uuid.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"

namespace qm {
namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// Failures the user or the system caused on purpose, final failures and the
// first "ready" of a connection are each worth their own entry.
bool neverMerged(const ConnectionDiagnostics::Event& event) {
    // Folding keeps only a count and a duration, so the metrics of a folded sample would be lost.
    if (event.metrics) return true;
    if (startsWith(event.code, "user_") || startsWith(event.code, "system_") || startsWith(event.code, "terminal_")) {
        return true;
    }
    if (event.code == "app_connect_failed") return true;
    return event.kind == "ready" && event.code.empty();
}

bool sameEvent(const ConnectionDiagnostics::Event& a, const ConnectionDiagnostics::Event& b) {
    return a.kind == b.kind && a.node == b.node && a.network == b.network && a.mode == b.mode &&
           a.transport == b.transport && a.policy == b.policy && a.code == b.code && a.domain == b.domain;
}

}  // namespace

// NaN and negative input give 0, and the cap is applied before the cast so that infinity stays in
// range: it gives 86,400,000, while 1.5 gives 1500.
std::int64_t ConnectionDiagnostics::durationMilliseconds(double seconds) {
    if (std::isnan(seconds) || seconds < 0) return 0;
    return static_cast<std::int64_t>(std::min(seconds, maximumDuration) * 1000.0);
}

std::int64_t ConnectionDiagnostics::clampedCount(std::int64_t count) {
    return std::clamp<std::int64_t>(count, 1, maximumCount);
}

void ConnectionDiagnostics::mergeOrAppend(std::vector<Event>& events, Event event, Date now) {
    if (!neverMerged(event)) {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            // The entry's time does not move when it absorbs a repeat, so the window runs from its
            // first recording: with an entry at 0 s, repeats at 30 s and 59 s fold in and one at
            // 60 s is appended.
            if (!sameEvent(*it, event) || !(now - it->at < mergeWindow)) continue;
            if (it->count >= maximumCount) break;
            it->count = std::min(it->count + event.count, maximumCount);
            // The longest duration is kept, not the sum: 1200 and 800 give 1200.
            it->durationMs = std::max(it->durationMs, event.durationMs);
            return;
        }
    }
    events.push_back(std::move(event));
}

void ConnectionDiagnostics::trimEvents(std::vector<Event>& events, Date now) {
    std::erase_if(events, [now](const Event& event) { return now - event.at >= maximumEventAge; });
    if (events.size() > maximumEvents) {
        // Relies on the oldest-first order: of 300 events the first 44 go.
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(maximumEvents));
    }
}

// The first holder of an id keeps it. Batches record sent counts by id, so two events sharing one
// would collapse into a single count.
void ConnectionDiagnostics::makeIdsUnique(std::vector<Event>& events) {
    std::set<std::string> seen;
    for (auto& event : events) {
        while (!seen.insert(event.id).second) event.id = randomUUIDString();
    }
}

std::optional<std::string> ConnectionDiagnostics::encodePending(Pending& pending) {
    try {
        std::string text = json::encodeText(pending);
        // Cuts the caller's record too, so it matches the returned text. The last event is never
        // dropped.
        while (text.size() > maximumFileBytes && pending.events.size() >= 2) {
            pending.events.erase(pending.events.begin());
            text = json::encodeText(pending);
        }
        if (text.size() > maximumFileBytes) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ConnectionDiagnostics::PreparedBatch> ConnectionDiagnostics::prepareBatch(
    const std::vector<Event>& events, const std::string& diagnosticID) {
    try {
        Batch batch;
        batch.id = randomUUIDString();
        batch.diagnosticID = diagnosticID;
        batch.consentVersion = 1;
        batch.events.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(events.size(), batchEvents)));
        std::string text = json::encodeText(batch, Batch::coder());
        while (text.size() > maximumBatchBytes && batch.events.size() >= 2) {
            batch.events.pop_back();
            batch.id = randomUUIDString();
            text = json::encodeText(batch, Batch::coder());
        }
        if (text.size() > maximumBatchBytes) return std::nullopt;
        PreparedBatch prepared;
        prepared.json = std::move(text);
        // finishUpload subtracts these counts: an event sent with 3 that has grown to 5 meanwhile
        // stays with 2.
        for (const auto& event : batch.events) prepared.sent[event.id] = event.count;
        return prepared;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace qm
