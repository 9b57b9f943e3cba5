/*
 * Ties the waiting report to the access token that opened it through a stored digest, so the
 * status text appears only for the same token.
 */
#include "shared/connectionstate/support_report_lifecycle.hpp"

#include "platform/crypto/sha256.hpp"
#include "platform/system/host_info.hpp"
#include "shared/connectionstate/load_or_none.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::SupportConnectionReport {
using Account = SharedSecureStore::Account;

std::optional<Date> Report::startDate() const { return iso8601::parse(startedAt); }

bool Pending::isOwnedBy(std::string_view token) const noexcept {
    try {
        return owner == ownerID(token);
    } catch (const Error&) {
        // Counts as another owner's report: submitPending then keeps it without uploading.
        return false;
    }
}

// Stored reports hold this digest, so changing its form would leave them matching no token, and
// begin would replace them.
std::string ownerID(std::string_view token) { return joinHex(sha256DigestHex(sha256(token))); }

std::string hardwareModel() { return redact(HostInfo::hardwareModel()); }

std::optional<std::string> pendingStatusText(const SharedSecureStore& store) noexcept {
    auto pending = loadOrNone<Pending>(store, Account::supportDiagnosticPending);
    if (!pending) return std::nullopt;
    auto access = loadOrNone<DeviceAccess>(store, Account::active);
    // The access check comes first because the token is read through it.
    if (!access || !pending->isOwnedBy(access->token)) return std::nullopt;
    return std::string(pending->report.isOpen() ? checkingText : savedText);
}

}  // namespace qm::SupportConnectionReport
