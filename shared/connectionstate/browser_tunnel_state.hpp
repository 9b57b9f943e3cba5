#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"

namespace qm {

// What the tunnel says about itself for the browsers: written by the tunnel
// about every ten seconds (and on every change), carried to the app in the
// runtime reply and stored under "browser-tunnel-state" for the browser
// handler. Stored and sent in the platform form (sampledAt as seconds since
// 2001); every key is required.
struct BrowserTunnelState {
    Date sampledAt;
    bool running = false;
    bool ready = false;
    std::string node;
    std::string mode;
    std::vector<std::string> domains;

    // A record older than this, or sampled in the future, says nothing.
    static constexpr double freshSeconds = 25;

    // The status object the browser bridges return for `domain`: only
    // "connection" and "route" ("unknown") when the record is stale; otherwise
    // "connection", "route", "ruleApplied", "node", "mode" and "sampledAt"
    // (seconds since 1970). Pure.
    json::Json siteStatus(std::string_view domain, Date now) const;

    // True when `domain` is one of `domains` or a subdomain of one (exact
    // text, a dot right before the entry).
    bool matches(std::string_view domain) const;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("sampledAt", &BrowserTunnelState::sampledAt),
                          json::field("running", &BrowserTunnelState::running),
                          json::field("ready", &BrowserTunnelState::ready),
                          json::field("node", &BrowserTunnelState::node),
                          json::field("mode", &BrowserTunnelState::mode),
                          json::field("domains", &BrowserTunnelState::domains)};
    }
};

}  // namespace qm
