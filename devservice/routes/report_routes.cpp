/*
 * Accepts reports from known devices and answers the billing screens with sample figures. Apart
 * from the plans list, the handlers check the method first and then the bearer token, before
 * touching a body or the account's data. Support reports are written to numbered files in the run
 * folder, diagnostics batches leave just a count in the log, and presence is merely acknowledged.
 * Billing answers are put together on each request from the device's account and the current time,
 * so they keep no state of their own.
 */
#include "devservice/routes/report_routes.hpp"

#include <cmath>

#include <fcntl.h>
#include <unistd.h>

namespace qm::devservice {
namespace {

// Writes `text` into a new 0600 file; false when it cannot.
bool writePrivateFile(const std::filesystem::path& file, const std::string& text) {
    // O_EXCL makes the open fail when the name is already taken, so an existing file is not
    // overwritten. O_NOFOLLOW refuses a symbolic link, and mode 0600 leaves access to the owner
    // alone.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        // write may take fewer bytes than it was offered, so the loop goes on from the first
        // unwritten byte. An error or a zero result ends it.
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // An early end of the loop shows up here as a smaller count, which the caller logs as not
    // saved.
    return written == text.size();
}

}  // namespace

void ReportRoutes::install(test::FakeControlPlane& plane) {
    plane.route("/v1/access/cats/support/diagnostics", [this](const ReceivedRequest& r) { return supportReport(r); });
    plane.route("/v1/diagnostics/batch", [this](const ReceivedRequest& r) { return diagnosticsBatch(r); });
    plane.route("/v1/access/cats/support/connection", [this](const ReceivedRequest& r) { return presence(r); });
}

// The device gets ok once its report has parsed, even if the file could not be written; that
// failure appears only in the log.
FakeReply ReportRoutes::supportReport(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto token = bearerToken(request);
    if (!token || !context_.accounts.device(*token)) return reply::unknownDevice();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    std::uint64_t number;
    {
        // Only the number is taken under the lock, which is enough to give concurrent reports
        // different file names. The slower file work happens outside it.
        std::lock_guard lock(mutex_);
        number = ++reports_;
    }
    const auto folder = context_.runFolder / "reports";
    std::error_code ignored;
    // An existing folder is no error here. A real failure may be ignored because opening the file
    // inside the folder then fails too and is logged. Only the last level is made, so the run
    // folder itself must exist.
    std::filesystem::create_directory(folder, ignored);
    const auto file = folder / ("report-" + std::to_string(number) + ".json");
    // The parsed body is written out again with two-space indentation, so the file holds the same
    // JSON but not the exact bytes received.
    if (writePrivateFile(file, body->dump(2) + "\n")) {
        context_.log("support connection report saved to " + file.string());
    } else {
        context_.log("support connection report received (not saved)");
    }
    return reply::json({{"ok", true}});
}

FakeReply ReportRoutes::diagnosticsBatch(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto token = bearerToken(request);
    if (!token || !context_.accounts.device(*token)) return reply::unknownDevice();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto events = body->find("events");
    // A missing "events" or one that is not an array counts as zero events and is still accepted.
    // The events themselves are not kept.
    const auto count = events != body->end() && events->is_array() ? events->size() : 0;
    context_.log("connection diagnostics: " + std::to_string(count) + " events");
    return reply::json({{"ok", true}});
}

FakeReply ReportRoutes::presence(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto token = bearerToken(request);
    if (!token || !context_.accounts.device(*token)) return reply::unknownDevice();
    return reply::json({{"ok", true}});
}

void BillingRoutes::install(test::FakeControlPlane& plane) {
    // The plans need neither a token nor a particular method, so a caller that has not signed in
    // gets an answer too.
    plane.route("/v1/billing/plans", [](const ReceivedRequest&) { return reply::json({{"plans", json::Json::array()}}); });
    plane.route("/v1/access/billing", [this](const ReceivedRequest& r) { return account(r); });
    plane.route("/v1/access/billing/web-link", [this](const ReceivedRequest& r) { return webLink(r); });
}

FakeReply BillingRoutes::account(const ReceivedRequest& request) {
    if (request.method != "GET") return reply::wrongMethod();
    const auto token = bearerToken(request);
    const auto device = token ? context_.accounts.device(*token) : std::nullopt;
    if (!device) return reply::unknownDevice();
    json::Json devices = json::Json::array();
    // Lists the devices of the whole account. Comparing tokens finds the one that is asking, which
    // is labelled as this computer; the others are labelled by their device id.
    for (const Device& member : context_.accounts.devicesOf(device->accountID)) {
        devices.push_back({{"id", member.deviceID},
                           {"label", member.token == *token ? "Этот компьютер" : "Устройство " + member.deviceID},
                           {"platform", "linux"},
                           {"revoked", false},
                           {"allowed", true}});
    }
    constexpr double day = 86'400;
    const Date now = context_.now();
    // Expiry and traffic reset are counted from the moment of the request, 30 times 86,400 or
    // 2,592,000 seconds ahead, so both move forward with each call and access does not run out.
    return reply::json({{"accountToken", device->accountID},
                        {"expiresAt", iso8601::formatWholeSeconds(Date::fromUnix(std::floor((now + 30 * day).unixSeconds())))},
                        {"deviceLimit", 5},
                        {"devices", devices},
                        {"traffic",
                         {{"usedBytes", 3'200'000'000LL},
                          {"reservedBytes", 250'000'000LL},
                          {"limitBytes", 50'000'000'000LL},
                          {"resetsAt", iso8601::formatWholeSeconds(now + 30 * day)}}}});
}

// Builds the link from the context's web host, so it leads to the same host the app was given.
FakeReply BillingRoutes::webLink(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto token = bearerToken(request);
    const auto device = token ? context_.accounts.device(*token) : std::nullopt;
    if (!device) return reply::unknownDevice();
    // The page names the account, never the device's token.
    return reply::json({{"url", "https://" + context_.webHost + "/account?account=" + device->accountID}});
}

}  // namespace qm::devservice
