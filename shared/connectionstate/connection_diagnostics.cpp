/*
 * Gathers connection events in a pending file for as long as the user consents. Work on the file
 * is posted to queue_, where each task reads the consent afresh, and an event is added by loading
 * the whole file, changing the list and writing it back. Tasks hold only a weak pointer, so one
 * that runs after the object is gone does nothing. Resource samples are limited in rate and then
 * take the same path as other events.
 */
#include "shared/connectionstate/connection_diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/crypto/uuid.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/system/host_info.hpp"
#include "platform/text/characters.hpp"
#include "shared/connectionstate/process_resource_sample.hpp"
#include "shared/connectionstate/support_report.hpp"

namespace qm {

namespace {

// Drops only the signs and keeps the text between them: "14.5 (B7)" becomes "14.5 B7".
std::string withoutParentheses(std::string text) {
    std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
    return text;
}

}  // namespace

// The object must be owned by a shared_ptr, since the posted tasks rely on weak_from_this().
std::shared_ptr<ConnectionDiagnostics> ConnectionDiagnostics::make(Runtime& runtime, Program program,
                                                                   std::filesystem::path file,
                                                                   AccessAPI::Requests requests,
                                                                   std::shared_ptr<SupportReport> report,
                                                                   ConsentPlace consent) {
    return std::shared_ptr<ConnectionDiagnostics>(new ConnectionDiagnostics(
        runtime, std::move(program), std::move(file), std::move(requests), std::move(report), std::move(consent)));
}

ConnectionDiagnostics::Program ConnectionDiagnostics::Program::of(const ProcessIdentity& identity) {
    // Events carry the version the support report carries.
    return Program{identity.role, SupportReport::versionOf(identity)};
}

std::filesystem::path ConnectionDiagnostics::pendingFileURL(const Places& places) {
    return places.supportDirectory / std::string(pendingFileName);
}

ConnectionDiagnostics::ConnectionDiagnostics(Runtime& runtime, Program program, std::filesystem::path file,
                                             AccessAPI::Requests requests, std::shared_ptr<SupportReport> report,
                                             ConsentPlace consent)
    : runtime_(runtime),
      program_(std::move(program)),
      report_(std::move(report)),
      consent_(std::move(consent)),
      queue_(runtime, std::string(queueLabel)),
      file_(std::move(file)),
      requests_(std::move(requests)) {
    processStartUptime();
}

// May run while tasks are still queued, because they do not keep the object alive; their lock()
// then fails.
ConnectionDiagnostics::~ConnectionDiagnostics() {
    if (timer_) timer_->cancel();
    cancelUpload();
}

Date ConnectionDiagnostics::now() const { return runtime_.clock().now(); }
double ConnectionDiagnostics::uptime() const { return runtime_.clock().uptime(); }

// Feeds two places. The support journal is written at once and whatever the consent; the pending
// event waits for the queue, where consent decides.
void ConnectionDiagnostics::record(const std::string& kind, const std::string& network, const std::string& mode,
                                   double duration, const std::string& node, const std::string& transport,
                                   const std::string& code, const std::string& policy,
                                   std::optional<std::string> domain, std::optional<bool> covered,
                                   std::int64_t count, std::optional<Metrics> metrics) {
    const auto milliseconds = durationMilliseconds(duration);
    // The support journal gets the whole policy; it redacts and cuts by itself.
    report_->record(kind, node, transport,
                    "network=" + network + " mode=" + mode + " code=" + code + " policy=" + policy +
                        " durationMs=" + std::to_string(milliseconds));
    // Copied in full, as the caller's references may be gone when the task runs.
    Recording recording{kind,      network, mode, duration,          node,  transport,
                        code,      policy,  std::move(domain), covered, count, std::move(metrics)};
    queue_.post([weak = weak_from_this(), recording = std::move(recording)] {
        if (auto self = weak.lock()) self->appendEvent(recording);
    });
}

void ConnectionDiagnostics::appendEvent(const Recording& recording) {
    // Read when the task runs, so consent withdrawn after record() still stops the event and
    // removes the file. The id is used only once isOn has passed.
    const auto consent = loadConsent();
    if (!isOn(consent)) {
        deletePendingFile();
        return;
    }
    auto pending = loadPending(consent->id);
    Event event;
    try {
        event.id = randomUUIDString();
    } catch (const Error&) {
        return;  // no randomness: the event is lost, nothing else changes
    }
    // The time the task runs, not the time of the record() call; the merge and the trim use this
    // same value.
    const Date at = now();
    event.at = at;
    event.kind = recording.kind;
    event.platform = "macos";
    event.os = withoutParentheses(HostInfo::operatingSystemVersionString());
    event.version = program_.version;
    event.model = HostInfo::hardwareModel();
    event.network = recording.network;
    event.mode = recording.mode;
    event.node = recording.node;
    event.transport = recording.transport;
    event.code = recording.code;
    event.policy = prefixCharacters(recording.policy, policyCharacters);
    event.metrics = recording.metrics;
    if (recording.domain) event.domain = prefixCharacters(*recording.domain, domainCharacters);
    event.covered = recording.covered;
    event.durationMs = durationMilliseconds(recording.duration);
    event.count = clampedCount(recording.count);

    // Trimming comes second, so that the list it works on already holds the new event.
    mergeOrAppend(pending.events, std::move(event), at);
    trimEvents(pending.events, at);
    writePending(std::move(pending));
}

// Gives an empty list under the current consent id whenever the stored one cannot be used: a
// failed read, bytes that do not decode, or another id.
ConnectionDiagnostics::Pending ConnectionDiagnostics::loadPending(const std::string& id) const {
    Pending fresh;
    fresh.diagnosticID = id;
    fresh.lastSent = now();
    // A file over the limit is not even read: it is treated as empty and
    // replaced by the next store.
    Bytes data;
    if (atomicfile::readFile(file_, data, maximumFileBytes) != 0) return fresh;
    Pending stored;
    try {
        stored = json::decodeBytes<Pending>(data);
    } catch (const Error&) {
        return fresh;
    }
    // Events belong to the consent they were gathered under. If the file says "A" and the consent
    // now says "B", the old events are left out here and disappear with the next write.
    if (stored.diagnosticID != id) return fresh;
    makeIdsUnique(stored.events);
    return stored;
}

// Failures are not reported. When encoding fails or the folder cannot be opened, the earlier file
// stays as it was and the new event is lost.
void ConnectionDiagnostics::writePending(Pending pending) const {
    const auto text = encodePending(pending);
    if (!text) return;
    const auto folder = file_.parent_path();
    atomicfile::ensureDirectory(folder, 0700, false);
    // The file is replaced relative to this descriptor, and a failed ensureDirectory shows up here
    // as a failed open. The modes, 0700 and 0600, keep folder and file to the user's own account.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return;
    atomicfile::replaceFileAt(directory, file_.filename().string(), toBytes(*text), 0600);
    ::close(directory);
}

void ConnectionDiagnostics::deletePendingFile() const {
    // The overload with an error code does not throw; a file that is already missing is no error.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

void ConnectionDiagnostics::purgeIfNotConsented() {
    queue_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        // Does nothing while consent is on, so it can be called at any time.
        if (!self || isOn(self->loadConsent())) return;
        self->cancelUpload();
        self->deletePendingFile();
    });
}

// Limits samples separately for each reason. Nothing is measured until consent and the interval
// have both been checked.
void ConnectionDiagnostics::sampleResources(const std::string& reason, const std::string& network,
                                            const std::string& mode, const std::string& node,
                                            const std::string& transport, const Metrics& metrics, bool urgent) {
    queue_.post([weak = weak_from_this(), reason, network, mode, node, transport, metrics, urgent] {
        auto self = weak.lock();
        if (!self || !isOn(self->loadConsent())) return;
        const double now = self->uptime();
        const auto last = self->resourceSamples_.find(reason);
        // A reason not seen before counts as a full interval old, so its first ordinary sample
        // passes. With the last one at 100 and now at 130, elapsed is 30, compared with the urgent
        // or the ordinary interval.
        const double elapsed = last == self->resourceSamples_.end() ? now + sampleInterval : now - last->second;
        // Written negated so that an elapsed time that is not a number is refused too.
        if (!(elapsed >= (urgent ? urgentSampleInterval : sampleInterval))) return;
        // Urgent and ordinary samples share this time, so an urgent one also puts off the next
        // ordinary one for the same reason.
        self->resourceSamples_[reason] = now;
        auto sample = processResourceSample();
        // The caller's metrics replace measured values of the same name.
        for (const auto& [key, value] : metrics) sample[key] = value;
        // Posts a second task, which reads the consent again before it stores the event. The
        // reason travels as the event's code.
        self->record("resource_sample", network, mode, 0, node, transport, reason, "", std::nullopt, std::nullopt, 1,
                     std::move(sample));
    });
}

}  // namespace qm
