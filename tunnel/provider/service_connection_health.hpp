#pragma once

// Whether TCP connections to the messenger's servers get answered, counted
// from the packets that cross the tunnel without keeping any of their content.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

// A value owned by the provider and used only on its state queue. Packets
// that are malformed, truncated or of no interest are ignored silently; the
// packets are never changed.
//
// The outcomes counted are "attempt", "syn_retry", "tracking_limit",
// "connected", "reset", "timeout" and "interrupted" (counted by the owner).
struct ServiceConnectionHealth {
    // A connection attempt waiting for the server's answer.
    struct Pending {
        double at = 0;               // uptime when its first SYN was seen
        std::uint32_t sequence = 0;  // that SYN's sequence number
        bool operator==(const Pending&) const = default;
    };

    // One connection: the address family's length, then the local address
    // and port and the remote address and port, addresses padded to 16 bytes.
    // It never leaves the process.
    struct Key {
        std::array<std::uint8_t, 37> bytes{};
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    // An address prefix of one family (4 or 16 address bytes).
    struct Prefix {
        std::array<std::uint8_t, 16> address{};
        std::uint8_t addressBytes = 4;
        std::uint8_t bits = 0;
    };

    static constexpr std::size_t maximumPending = 256;
    static constexpr std::int64_t maximumCount = 100'000;
    static constexpr double attemptTimeout = 15.0;
    static constexpr double reportInterval = 60.0;

    // The messenger's server networks whose connections are followed.
    static const std::array<Prefix, 14> trackedPrefixes;

    // Outcome counts, by outcome name.
    using Counts = std::map<std::string, std::int64_t, std::less<>>;

    std::unordered_map<Key, Pending, KeyHash> pending;
    Counts counts;
    std::optional<double> nextReport;

    // What a TCP segment to or from a tracked server is followed by.
    struct Segment {
        Key key;
        std::uint8_t flags = 0;
        std::uint32_t sequence = 0;
        std::uint32_t acknowledgment = 0;
    };

    // Follows one packet: a device's packet on its way to the node (inbound
    // false) or the node's packet on its way to the device (inbound true).
    // `now` is the system uptime in seconds.
    void observe(std::span<const std::uint8_t> packet, bool inbound, double now);

    // The two halves of observe(). The first reads a packet without touching
    // any state: it is none unless the packet is a well-formed, unfragmented
    // TCP segment to or from a tracked network (IPv6 without extension
    // headers) that could count an outcome: from the device a bare SYN, from
    // the server an RST or a SYN+ACK. Every packet of the tunnel goes through
    // this cheap test; the bulk of the traffic, tracked servers' included,
    // stops here.
    static std::optional<Segment> countableSegment(std::span<const std::uint8_t> packet, bool inbound) noexcept;
    // False when apply() would change nothing: a server's answer without a
    // pending attempt.
    bool affects(const Segment& segment, bool inbound) const;
    void apply(const Segment& segment, bool inbound, double now);

    // Counts attempts 15 seconds old or older as timed out (always), then,
    // when forced or once the next report is due, returns the counts since
    // the last report and empties them; otherwise returns nothing.
    Counts takeReport(bool force, double now);

    // Adds `n` to an outcome's count, which never exceeds 100,000.
    void count(std::string_view outcome, std::int64_t n);

    std::optional<Pending> removePending(const Key& key);

    // True when `address` (4 or 16 bytes) lies inside one of the tracked networks.
    static bool isTracked(std::span<const std::uint8_t> address) noexcept;

    // The diagnostics event kind an outcome is reported under.
    static std::string_view eventKind(std::string_view outcome) noexcept;
};

}  // namespace qm
