#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/store/secure_file_store.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/timer_service.hpp"
#include "shared/connectionstate/diagnostics_record.hpp"
#include "shared/controlplane/access_api_request.hpp"

namespace qm {

class Runtime;
class FerrowinRuntime;
class SupportReport;

// Opt-in connection diagnostics: with the user's consent, short connection
// events (a step, a failure, a state change, a resource sample) wait in this
// program's pending file and go to the control plane in batches. Every
// recorded event also goes to the support report journal, consent or not.
//
// One service per process, made by the program's service set and passed to
// whoever records; every operation on its fields and on
// the pending file runs on its serial queue. The app and the tunnel daemon each
// keep their own file in their own support folder.
class ConnectionDiagnostics : public std::enable_shared_from_this<ConnectionDiagnostics> {
public:
    struct Consent;  // connection_diagnostics_consent.hpp
    struct Event;    // connection_diagnostics_event.hpp
    struct Pending;  // connection_diagnostics_event.hpp
    struct Batch;    // connection_diagnostics_batch.hpp
    struct Reply;    // connection_diagnostics_batch.hpp
    using Metrics = std::map<std::string, std::int64_t>;

    static constexpr std::string_view queueLabel = "com.quillmere.optional-diagnostics";
    static constexpr std::string_view pendingFileName = "connection-diagnostics-v1.json";
    static constexpr std::string_view consentService = "QuillmereOptionalDiagnostics";
    static constexpr std::string_view consentAccount = "consent-v1";
    static constexpr std::string_view batchPath = "v1/diagnostics/batch";

    // Limits of the pending file.
    static constexpr std::size_t maximumEvents = 256;
    static constexpr std::size_t maximumFileBytes = 256'000;
    static constexpr double maximumEventAge = 2'592'000;  // 30 days
    static constexpr double mergeWindow = 60;
    static constexpr std::int64_t maximumCount = 100'000;
    static constexpr double maximumDuration = 86'400;
    // The stored policy and domain keep this many characters.
    static constexpr std::size_t policyCharacters = 80;
    static constexpr std::size_t domainCharacters = 80;
    // Limits and pacing of uploads.
    static constexpr std::size_t batchEvents = 64;
    static constexpr std::size_t maximumBatchBytes = 49'152;
    static constexpr double uploadInterval = 900;
    static constexpr double timerInterval = 60;
    static constexpr double timerLeeway = 15;
    // Pacing of resource samples, per reason, on the uptime clock.
    static constexpr double sampleInterval = 60;
    static constexpr double urgentSampleInterval = 10;

    // Where this program keeps the user's consent (see loadConsent).
    struct ConsentPlace {
        // The secure-store item's access group (the program's
        // "OstaKeychainGroup"; none: the item can be neither read nor
        // written) and the store it is in.
        std::optional<std::string> group;
        SecureFileStore items{std::filesystem::path()};
        // In the tunnel: its runtime state, whose consent copy is the consent.
        std::shared_ptr<FerrowinRuntime> tunnel;

        // The place of a program of `identity` whose items are `items`; in
        // the tunnel role `tunnel` must be given (std::invalid_argument
        // otherwise).
        static ConsentPlace of(const ProcessIdentity& identity, SecureFileStore items,
                               std::shared_ptr<FerrowinRuntime> tunnel = nullptr);
    };

    // The program that records: its role (only the app samples itself on the
    // timer) and the version its events carry.
    struct Program {
        ProcessRole role = ProcessRole::app;
        std::string version;

        static Program of(const ProcessIdentity& identity);
    };

    // A service of `program` whose queue, clocks and timers come from
    // `runtime` (which must outlive it), whose pending file is `file`, whose
    // batches go out through `requests` (none: a batch is never sent, as when
    // every upload fails), whose support journal lines go to `report` (the
    // program's) and whose consent is read from `consent`.
    static std::shared_ptr<ConnectionDiagnostics> make(Runtime& runtime, Program program, std::filesystem::path file,
                                                       AccessAPI::Requests requests,
                                                       std::shared_ptr<SupportReport> report, ConsentPlace consent);
    // A program's pending file: "connection-diagnostics-v1.json" in the
    // support folder of its `places` (application support for the app, the
    // daemon's state directory for the tunnel).
    static std::filesystem::path pendingFileURL(const Places& places);

    ~ConnectionDiagnostics();
    ConnectionDiagnostics(const ConnectionDiagnostics&) = delete;
    ConnectionDiagnostics& operator=(const ConnectionDiagnostics&) = delete;

    // The support report its journal lines go to.
    const std::shared_ptr<SupportReport>& report() const noexcept { return report_; }

    // --- Consent (connection_diagnostics_consent.cpp) ---

    // The user's consent: in the app the secure-store item, in the tunnel the
    // copy that the last settings message brought. None when absent or
    // unreadable. Safe on any thread.
    std::optional<Consent> loadConsent() const;
    // Writes a new consent (a new id every time) and returns true when the item
    // was written; then purges what is queued when `enabled` is false, or
    // records "consent_enabled" when it is true (in this service).
    bool setConsent(bool enabled);
    // Consent counts as on when one could be loaded and it is enabled.
    static bool isOn(const std::optional<Consent>& consent);

    // --- Events (connection_diagnostics.cpp) ---

    // Writes the support-journal line now and queues the event; returns at once.
    void record(const std::string& kind, const std::string& network, const std::string& mode, double duration,
                const std::string& node, const std::string& transport, const std::string& code,
                const std::string& policy, std::optional<std::string> domain, std::optional<bool> covered,
                std::int64_t count, std::optional<Metrics> metrics);
    // With consent off: cancels a running upload and deletes the pending file.
    void purgeIfNotConsented();
    // A resource sample of this process, at most one per reason a minute (ten
    // seconds when urgent); the caller's metrics win over measured ones.
    void sampleResources(const std::string& reason, const std::string& network, const std::string& mode,
                         const std::string& node, const std::string& transport, const Metrics& metrics, bool urgent);

    // --- Upload (connection_diagnostics_upload.cpp) ---

    // The access token for uploads (empty: none). Starts the upload timer when
    // consent is on, stops it when off.
    void updateToken(std::string token);

    // The queue every step runs on (tests wait on it).
    const SerialQueue& queue() const noexcept { return queue_; }
    const std::filesystem::path& file() const noexcept { return file_; }

    // --- The rules of one stored event, exposed for their tests ---
    static std::int64_t durationMilliseconds(double seconds);
    static std::int64_t clampedCount(std::int64_t count);
    // Folds `event` into a matching recent entry, or appends it.
    static void mergeOrAppend(std::vector<Event>& events, Event event, Date now);
    // Drops entries 30 days old or older, then keeps the newest 256.
    static void trimEvents(std::vector<Event>& events, Date now);
    // Gives every event whose id repeats an earlier one a new id.
    static void makeIdsUnique(std::vector<Event>& events);
    // The JSON of the pending record within 256,000 bytes, dropping its oldest
    // events as needed; none when even one event does not fit.
    static std::optional<std::string> encodePending(Pending& pending);
    // The batch of the oldest waiting events: at most 64 and at most 49,152
    // bytes of JSON, with the count each event carries; none when encoding
    // fails or the oldest event alone is too large.
    struct PreparedBatch {
        std::string json;
        std::map<std::string, std::int64_t> sent;
    };
    static std::optional<PreparedBatch> prepareBatch(const std::vector<Event>& events,
                                                     const std::string& diagnosticID);

private:
    using Recording = DiagnosticsRecord;
    struct UploadRequest;

    ConnectionDiagnostics(Runtime& runtime, Program program, std::filesystem::path file, AccessAPI::Requests requests,
                          std::shared_ptr<SupportReport> report, ConsentPlace consent);

    Date now() const;
    double uptime() const;

    void appendEvent(const Recording& recording);
    Pending loadPending(const std::string& id) const;
    void writePending(Pending pending) const;
    void deletePendingFile() const;
    void cancelUpload();

    void timerFired();
    void uploadIfDue();
    void finishUpload(const Consent& consent, bool ok, const std::map<std::string, std::int64_t>& sent);

    Runtime& runtime_;
    const Program program_;
    std::shared_ptr<SupportReport> report_;
    ConsentPlace consent_;
    SerialQueue queue_;
    std::optional<Cancelable> timer_;
    std::map<std::string, double> resourceSamples_;
    std::string token_;
    bool uploading_ = false;
    std::shared_ptr<UploadRequest> request_;
    std::filesystem::path file_;
    AccessAPI::Requests requests_;
};

}  // namespace qm

#include "shared/connectionstate/connection_diagnostics_batch.hpp"
#include "shared/connectionstate/connection_diagnostics_consent.hpp"
#include "shared/connectionstate/connection_diagnostics_event.hpp"
