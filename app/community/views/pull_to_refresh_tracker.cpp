/*
 * Sums one gesture's scroll deltas and answers at its end: 50, 40 and -10 make 80, which reaches
 * the threshold of 72.
 */
#include "app/community/views/pull_to_refresh_tracker.hpp"

namespace qm {

bool PullToRefreshTracker::onScroll(Qt::ScrollPhase phase, double deltaY, bool atTop) {
    if (phase == Qt::ScrollBegin) {
        eligible = atTop;
        pull = 0;
    }
    // The fingers are still on the trackpad.
    if (eligible && phase != Qt::ScrollMomentum) {
        pull += deltaY;
        if (pull < 0) pull = 0;
    }
    if (phase == Qt::ScrollEnd) {
        const bool due = eligible && pull >= threshold;
        // Later events add nothing until a new ScrollBegin.
        eligible = false;
        pull = 0;
        return due;
    }
    return false;
}

}  // namespace qm
