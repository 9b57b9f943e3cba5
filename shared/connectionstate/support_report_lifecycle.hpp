#pragma once

// The records of one support connection report's life, in the app: the
// program's SupportReport opens it when the user starts a connection check
// (its marker makes every program journal events for 90 seconds), closes it
// and folds the journals into it, and the closed report waits in the shared
// secure store as the pending report until it is uploaded. At most one
// report waits; it is dropped 7 days after its start.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::SupportConnectionReport {

// The report: the stored form and the upload body. Open while `finishedAt`
// is empty. Times are ISO 8601 text in UTC with whole seconds and "Z".
struct Report {
    std::string requestID;  // a new UUID; also the marker's and the journals' id
    std::string platform;   // "macos": the value the service expects
    std::string version;    // short version "." build number
    std::string os;         // redacted
    std::string model;      // redacted
    std::string network;    // "unknown"
    std::string mode;       // the connection mode given to begin
    std::string startedAt;
    std::string finishedAt;  // empty while open
    std::string result;      // empty while open; redacted result code once closed
    std::vector<Event> events;

    bool isOpen() const { return finishedAt.empty(); }
    // `startedAt` as a date; none when it is not ISO 8601.
    std::optional<Date> startDate() const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("requestID", &Report::requestID), json::field("platform", &Report::platform),
                          json::field("version", &Report::version),     json::field("os", &Report::os),
                          json::field("model", &Report::model),         json::field("network", &Report::network),
                          json::field("mode", &Report::mode),           json::field("startedAt", &Report::startedAt),
                          json::field("finishedAt", &Report::finishedAt), json::field("result", &Report::result),
                          json::field("events", &Report::events)};
    }
    bool operator==(const Report&) const = default;
};

// The one report waiting, stored under "support-diagnostic-pending", with the
// owner (ownerID of the access token that opened it).
struct Pending {
    std::string owner;
    Report report;

    // True when `token` opened the report (false when no digest can be made).
    bool isOwnedBy(std::string_view token) const noexcept;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("owner", &Pending::owner), json::field("report", &Pending::report)};
    }
    bool operator==(const Pending&) const = default;
};

// The service's answer to an upload.
struct Reply {
    bool ok = false;

    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &Reply::ok)}; }
};

inline constexpr std::string_view uploadPath = "v1/access/cats/support/diagnostics";
inline constexpr std::string_view reportPlatform = "macos";
inline constexpr std::string_view reportNetwork = "unknown";
// The result `submitPending` gives a report that was never closed.
inline constexpr std::string_view abandonedResult = "timeout_or_interrupted";
inline constexpr std::size_t maximumReportEvents = 256;
// A pending report is dropped this long after its start.
inline constexpr double pendingLifetime = 604'800;

inline constexpr std::string_view reportBusyText = "Предыдущий отчёт ещё отправляется. Попробуй позже.";
inline constexpr std::string_view checkingText = "Идёт проверка подключения…";
inline constexpr std::string_view savedText = "Отчёт сохранён. Отправим его в поддержку, когда появится связь.";

// The 64 lower-case hexadecimal digits of SHA-256 of the token's UTF-8 bytes.
std::string ownerID(std::string_view token);

// The machine's model name, redacted; empty when the machine does not tell.
std::string hardwareModel();

// The Russian status of the report that waits, for the signed-in device only
// (the access stored under "active" must be its owner); none otherwise.
std::optional<std::string> pendingStatusText(const SharedSecureStore& store) noexcept;

}  // namespace qm::SupportConnectionReport
