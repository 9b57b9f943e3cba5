#pragma once

// How the tunnel keeps its browser tunnel state current in the runtime value
// store: every forced refresh writes, an unforced one (the once-a-second tick)
// at most once in ten seconds of wall-clock time.

#include <functional>

#include "platform/core/date.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

// Wall-clock seconds an unforced refresh waits after the last write.
inline constexpr double browserStateRefreshInterval = 10.0;

// Unless `force`, returns false when `snapshotAt` (the last write; the
// distant past at first, so the first unforced refresh writes) is less than
// ten seconds before `now`. Otherwise sets `snapshotAt` to `now`, builds the
// state with `build` and saves it under "browser-tunnel-state" in `store`
// (inside the tunnel: its runtime value store); a save that fails
// is ignored. Returns true when it built and tried to save. The caller's
// queue owns `snapshotAt`.
bool refreshBrowserTunnelState(const SharedSecureStore& store, Date& snapshotAt, bool force, Date now,
                               const std::function<BrowserTunnelState()>& build);

// The connection mode the tunnel reports to the app, the browsers and the
// diagnostics: "reserve" with a reserve entry, else "smart" in smart mode,
// else "full" while the applied welcome's `fullTunnelUntil` (ISO 8601, with or
// without fractional seconds) is later than `now`, else "services". Pure.
std::string tunnelModeLabel(bool reserve, bool smartMode, const std::optional<std::string>& fullTunnelUntil,
                            Date now);

}  // namespace qm
