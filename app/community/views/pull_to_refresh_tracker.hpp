// The pull-to-refresh gesture of the feed, from the phases of trackpad
// scrolling: a gesture that begins with the feed at its top and pulls it
// down by at least 72 points in all (scrolling back counts against it) asks
// for one refresh when the fingers lift. Momentum after the lift adds
// nothing; scrolling without phases (a mouse wheel) never asks.
#pragma once

#include <Qt>

namespace qm {

struct PullToRefreshTracker {
    static constexpr double threshold = 72;

    // The pull of the current gesture, never below 0.
    double pull = 0;
    // The current gesture began with the feed at its top.
    bool eligible = false;

    // One scroll event: its phase, whether it is momentum after the lift,
    // its vertical delta (positive towards the top of the content) and
    // whether the feed is at its top. True when a refresh is due.
    bool onScroll(Qt::ScrollPhase phase, double deltaY, bool atTop);
};

}  // namespace qm
