#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/json_codec.hpp"

namespace qm {

// The tunnel's answer to the app's "connection-snapshot" message: which tunnel
// run answered, its node, readiness and mode, two times in seconds of system
// uptime (not dates) and the byte counters of that run. Two snapshots are only
// comparable when their `session` is the same. Platform form; every key but
// "connectedAt" is required.
struct ConnectionSnapshot {
    std::string session;
    std::string node;
    bool ready = false;
    std::string mode;
    std::optional<double> connectedAt;
    double sampledAt = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t sentBytes = 0;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("session", &ConnectionSnapshot::session),
                          json::field("node", &ConnectionSnapshot::node),
                          json::field("ready", &ConnectionSnapshot::ready),
                          json::field("mode", &ConnectionSnapshot::mode),
                          json::field("connectedAt", &ConnectionSnapshot::connectedAt),
                          json::field("sampledAt", &ConnectionSnapshot::sampledAt),
                          json::field("receivedBytes", &ConnectionSnapshot::receivedBytes),
                          json::field("sentBytes", &ConnectionSnapshot::sentBytes)};
    }
};

// The message the app sends to ask for a snapshot: these 19 bytes exactly, no
// JSON around them and no terminator.
inline constexpr std::string_view connectionSnapshotMessage = "connection-snapshot";

}  // namespace qm
