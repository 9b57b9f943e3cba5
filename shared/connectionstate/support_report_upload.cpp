#include <mutex>

#include "shared/connectionstate/load_or_none.hpp"
#include "shared/connectionstate/support_report_lifecycle.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::SupportConnectionReport {
namespace {

using Account = SharedSecureStore::Account;

// True while an upload of this process is under way. Read and written only
// under lock().
bool uploading = false;

// Clears the upload flag under the lock when the upload ends, on every path.
struct UploadFlag {
    ~UploadFlag() {
        std::lock_guard guard(lock());
        uploading = false;
    }
};

std::optional<Pending> loadPending(const SharedSecureStore& store) {
    return loadOrNone<Pending>(store, Account::supportDiagnosticPending);
}

// Deletes the pending report only while it is still the report `requestID`:
// another account may have opened a new one since it was read.
void removePendingIf(const SharedSecureStore& store, const std::string& requestID) {
    std::lock_guard guard(lock());
    auto stored = loadPending(store);
    if (stored && stored->report.requestID == requestID) {
        store.remove(Account::supportDiagnosticPending);
    }
}

}  // namespace

boost::asio::awaitable<bool> submitPending(SharedSecureStore store, AccessAPI::Requests requests,
                                           std::shared_ptr<const Clock> clock,
                                           std::string token) {
    // A report nobody closed: close it once its window is over.
    if (auto pending = loadPending(store); pending && pending->report.isOpen()) {
        if (auto started = pending->report.startDate();
            started && clock->now() - *started >= recordingWindow) {
            finishIfStill(store, *clock, pending->report.requestID, std::string(abandonedResult));
        }
    }

    auto pending = loadPending(store);
    if (!pending || pending->report.isOpen()) co_return false;
    const auto started = pending->report.startDate();
    if (!started || clock->now() - *started >= pendingLifetime) {
        removePendingIf(store, pending->report.requestID);
        co_return false;
    }
    if (!pending->isOwnedBy(token)) co_return false;

    {
        std::lock_guard guard(lock());
        if (uploading) co_return false;
        uploading = true;
    }
    UploadFlag flag;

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

    removePendingIf(store, pending->report.requestID);
    co_return true;
}

}  // namespace qm::SupportConnectionReport
