#pragma once

#include <optional>
#include <string>

#include "shared/connectionstate/connection_snapshot.hpp"

namespace qm {

// Receive and send rates in bytes per second.
struct RatePair {
    double receive = 0;
    double send = 0;
};

// Turns two consecutive ready snapshots of the same tunnel run, node and mode
// into rates. Its owner (the connection panel) keeps it across polls.
struct ConnectionRateSampler {
    std::optional<ConnectionSnapshot> previous;

    // Shortest and longest gap between two samples that still give a rate.
    static constexpr double minimumGap = 0.2;
    static constexpr double maximumGap = 5.0;

    // The rates since the previous snapshot, or none: for an absent or
    // not-ready snapshot (which also forgets the previous one), for the first
    // ready one, and when the run, node or mode changed, a counter went down or
    // the gap is outside 0.2 to 5 seconds. A ready snapshot always becomes the
    // previous one.
    std::optional<RatePair> sample(const std::optional<ConnectionSnapshot>& snapshot);
};

// The Russian rate text: "—" for none, infinity, NaN or a negative value;
// "%.1f МБ/с" from 1,000,000 (decimal comma), "%.0f КБ/с" from 1000, else
// "%.0f Б/с". Decimal units, bytes, no grouping; never depends on the
// process's locale.
std::string formatByteRate(std::optional<double> bytesPerSecond);

}  // namespace qm
