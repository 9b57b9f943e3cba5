#pragma once

// The support connection report: while the user's connection check runs
// (90 seconds after its marker was stored), every program appends short,
// redacted events to its own journal in the shared secure store; the app
// later folds the journals into the report that goes to support.
//
// This namespace holds the records and the rules for their texts; the
// program's SupportReport (support_report.hpp) writes them.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::SupportConnectionReport {

// The open report's window: stored under "support-diagnostic-marker".
struct Marker {
    std::string id;  // the report's request identifier
    Date started;    // when the report was opened

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Marker::id), json::field("started", &Marker::started)};
    }
    bool operator==(const Marker&) const = default;
};

// One journal event. Every field but `at` is stored redacted.
struct Event {
    std::string at;  // ISO 8601 in UTC, whole seconds, "Z"
    std::string stage;
    std::string node;
    std::string transport;
    std::string detail;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("at", &Event::at), json::field("stage", &Event::stage),
                          json::field("node", &Event::node), json::field("transport", &Event::transport),
                          json::field("detail", &Event::detail)};
    }
    bool operator==(const Event&) const = default;
};

// One program's events for the report `id`, in recording order.
struct Journal {
    std::string id;
    std::vector<Event> events;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Journal::id), json::field("events", &Journal::events)};
    }
    bool operator==(const Journal&) const = default;
};

// Seconds after Marker::started during which events are recorded (inclusive).
inline constexpr double recordingWindow = 90;
inline constexpr std::size_t maximumJournalEvents = 120;
// User-perceived characters kept of each redacted text.
inline constexpr std::size_t maximumTextCharacters = 220;
inline constexpr std::string_view hiddenText = "[скрыто]";
// Bearer tokens, web addresses, e-mail addresses and runs of 40 or more
// key-like characters.
inline constexpr std::string_view secretPattern =
    R"((?i)(bearer\s+\S+|https?://\S+|[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}|[a-zA-Z0-9_+/=\-]{40,}))";

// This program's journal: "support-diagnostic-app" in the app,
// "support-diagnostic-tunnel" in the tunnel and in the browser handler
// (from the role of the program's store).
SharedSecureStore::Account journalAccount(const SharedSecureStore& store);

// Every match of secretPattern, left to right and without overlap, replaced
// by "[скрыто]"; then cut to its first 220 user-perceived characters. Bytes
// that are no UTF-8 become U+FFFD first, so they cannot split a secret.
std::string redact(std::string_view text);

}  // namespace qm::SupportConnectionReport
