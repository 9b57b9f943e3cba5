/*
 * Starts a feed refresh from wheel scrolling inside the Flickable that encloses this item.
 * attach() finds that ancestor and puts an event filter on its window; handleScroll() passes
 * matching wheel events to the tracker, whose answer decides whether to spawn the presenter's
 * refresh. scroll_ and window_ are set and cleared together, and detach() also resets the tracker
 * and cancels the task.
 */
#include "app/community/views/pim_feed_refresh.hpp"

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/views/pim_community_model.hpp"
#pragma pop_macro("emit")


#include <QQuickWindow>
#include <QWheelEvent>

#include "app/community/views/pim_community_presenter.hpp"

namespace qm {

PimFeedRefresh::PimFeedRefresh(QQuickItem* parent) : QQuickItem(parent) {}

PimFeedRefresh::~PimFeedRefresh() { detach(); }

void PimFeedRefresh::setPresenter(PimCommunityPresenter* presenter) {
    if (presenter == presenter_) return;
    presenter_ = presenter;
    emit presenterChanged();
}

void PimFeedRefresh::componentComplete() {
    QQuickItem::componentComplete();
    attach();
}

void PimFeedRefresh::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        // The filter sits on the old window, so it must come off before a new one is sought; a
        // null window means the item left its scene.
        detach();
        if (value.window) attach();
    } else if (change == ItemParentHasChanged) {
        if (!scroll_) attach();
    }
}

void PimFeedRefresh::attach() {
    // Several events lead here, so a repeated call after success does nothing.
    if (scroll_ || !window()) return;
    for (QQuickItem* item = parentItem(); item; item = item->parentItem()) {
        if (item->inherits("QQuickFlickable")) {
            scroll_ = item;
            window_ = window();
            window_->installEventFilter(this);
            emit attachedChanged();
            return;
        }
    }
}

void PimFeedRefresh::detach() {
    if (window_) window_->removeEventFilter(this);
    window_ = nullptr;
    // Remembered so that detaching an item that never attached raises no signal.
    const bool was = static_cast<bool>(scroll_);
    scroll_ = nullptr;
    tracker_ = {};
    task_.cancel();
    task_ = {};
    if (was) emit attachedChanged();
}

bool PimFeedRefresh::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Wheel) handleScroll(*static_cast<QWheelEvent*>(event));
    // The scroll view still gets every event.
    return false;
}

void PimFeedRefresh::handleScroll(const QWheelEvent& event) {
    if (!scroll_ || !presenter_ || !presenter_->model()) return;
    // The filter sees the wheel over the whole window, so events outside the scroll view are
    // dropped here.
    const QPointF inside = scroll_->mapFromScene(event.position());
    if (!QRectF(0, 0, scroll_->width(), scroll_->height()).contains(inside)) return;
    const double contentY = scroll_->property("contentY").toDouble();
    const double originY = scroll_->property("originY").toDouble();
    const QPoint pixels = event.pixelDelta();
    // Angle deltas count eighths of a degree: a usual notch of 120 gives 15.
    const double delta = !pixels.isNull() ? pixels.y() : event.angleDelta().y() / 8.0;
    // One unit of slack absorbs fractional positions: with originY -40, contentY -39.5 still
    // counts as the top. The tracker is fed before the refreshing() test, so it follows the
    // gesture during a refresh too.
    if (!tracker_.onScroll(event.phase(), delta, contentY <= originY + 1)) return;
    if (refreshing()) return;
    PimCommunityPresenter* presenter = presenter_;
    task_ = ModelTask::spawn(presenter->model()->executor(), presenter->refresh(), [](std::exception_ptr failure) {
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
}

}  // namespace qm
