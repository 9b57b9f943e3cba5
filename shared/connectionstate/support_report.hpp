#pragma once

// The program's support connection report: the one object through which a
// program journals events while the user's connection check runs and (in
// the app) opens, closes and uploads the report. Its records live in the
// program's shared secure store; the object's lock serialises every
// read-modify-write of them within the program, and at most one upload runs
// at a time.
//
// The lock is not re-entrant: it may be held while the runtime value store's
// lock is taken (inside the tunnel's shared secure store), never the reverse,
// and nothing that runs under it records a report event.
//
// Made once by the program's services set (CoreServices::report()) and shared
// from there; it must be owned by a std::shared_ptr (an upload keeps it alive).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/clock.hpp"
#include "shared/connectionstate/support_report_lifecycle.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/control_plane_sink.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class SupportReport final : public ControlPlaneSink, public std::enable_shared_from_this<SupportReport> {
public:
    // Keeps the records in `store` (the program's), timed by `clock` (the
    // program's); `version` is what reports carry as the program's version.
    SupportReport(SharedSecureStore store, std::shared_ptr<const Clock> clock, std::string version = {});

    // The version a report carries: the short version "." the build number
    // (either empty when the information key is missing).
    static std::string versionOf(const ProcessIdentity& identity);

    // Appends one redacted event to this program's journal while a report's
    // window is open (90 seconds after its marker's start); otherwise does
    // nothing. Never throws: a store that cannot be read or written loses the
    // event silently. Callable from any thread.
    void record(std::string_view stage, std::string_view node, std::string_view transport,
                std::string_view detail) noexcept override;

    // Opens a new report for the access token and connection mode: stores it as
    // the pending report, clears both journals and stores its marker. Throws
    // OstaError::message("Предыдущий отчёт ещё отправляется. Попробуй позже.")
    // while a report of the same owner started less than 7 days ago waits (open
    // or closed; one of another owner, or older, is replaced), and the store's
    // errors; when the marker cannot be stored the new report is removed again.
    void begin(const std::string& token, const std::string& mode);

    // Closes the open pending report with a result code: merges the app's and
    // the extensions' journals of this report into it (sorted by time, at most
    // 256, the newest dropped), sets its finish time (at most 90 seconds after
    // its start), and removes the marker and both journals. Does nothing
    // without an open report. Never throws.
    void finish(const std::string& result) noexcept;

    // `finish`, but only while the open report is still the report
    // `requestID`: a caller that judged a report it read earlier must not
    // close a newer one that another account opened since. Never throws.
    void finishIfStill(const std::string& requestID, const std::string& result) noexcept;

    // Uploads the pending report of this token's owner through the
    // control-plane request routine (with `requests`); true only when this
    // call uploaded it and the service accepted it. Closes a report left open
    // 90 seconds or more first, drops one 7 days old (or with an unreadable
    // start), keeps another owner's report, and returns false at once while
    // another upload of this program is under way. After a successful upload
    // it deletes the pending report only when it is still the one that was
    // sent. Never throws.
    boost::asio::awaitable<bool> submitPending(AccessAPI::Requests requests, std::string token);

    const SharedSecureStore& store() const noexcept { return store_; }
    const Clock& clock() const noexcept { return *clock_; }

private:
    // Closes the open report when it is the report `onlyRequestID` (any open
    // report when that is empty). Runs under mutex_.
    void finishLocked(const std::string& result, const std::string& onlyRequestID) noexcept;
    // Deletes the pending report only while it is still the report
    // `requestID`: another account may have opened a new one since it was read.
    void removePendingIf(const std::string& requestID);

    SharedSecureStore store_;
    std::shared_ptr<const Clock> clock_;
    std::string version_;
    std::mutex mutex_;
    bool uploading_ = false;  // under mutex_
};

}  // namespace qm
