/*
 * Limits how often the tunnel state is built and stored, and picks the mode label to report.
 */
#include "shared/connectionstate/browser_state_refresh.hpp"

#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

bool refreshBrowserTunnelState(const SharedSecureStore& store, Date& snapshotAt, bool force, Date now,
                               const std::function<BrowserTunnelState()>& build) {
    // With the last write at 100, an unforced call at 109 returns false and one at 110 goes on.
    if (!force && now - snapshotAt < browserStateRefreshInterval) return false;
    // Set before the save, so a failed one also waits out the interval unless forced.
    snapshotAt = now;
    try {
        store.save(build(), SharedSecureStore::Account::browserTunnelState);
    } catch (const Error&) {
        // The next refresh writes again; the browsers treat an old state as unknown.
    }
    return true;
}

std::string tunnelModeLabel(bool reserve, bool smartMode, const std::optional<std::string>& fullTunnelUntil,
                            Date now) {
    if (reserve) return "reserve";
    if (smartMode) return "smart";
    if (fullTunnelUntil) {
        // Text that does not parse ends as "services".
        if (auto until = iso8601::parse(*fullTunnelUntil, iso8601::Fraction::optional); until && *until > now) {
            return "full";
        }
    }
    return "services";
}

}  // namespace qm
