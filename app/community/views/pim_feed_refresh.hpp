// The feed's pull-to-refresh: an invisible item inside the feed's scroll
// view that watches the window's scroll-wheel events over that view (they
// still reach the view, which scrolls and bounces as usual) and runs the
// feed's refresh once a qualifying pull ends (PullToRefreshTracker).
#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "app/community/views/pull_to_refresh_tracker.hpp"
#include "app/connection/model_task.hpp"

class QWheelEvent;

namespace qm {

class PimCommunityPresenter;

// Attached while it is in a window inside a scroll view (a Flickable above
// it); detached when it leaves the window or goes, which also cancels a
// refresh it started. At most one refresh of its own runs at a time; a pull
// meanwhile only resets the gesture.
class PimFeedRefresh : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/community/views/pim_community_presenter.hpp")
    Q_PROPERTY(qm::PimCommunityPresenter* presenter READ presenter WRITE setPresenter NOTIFY presenterChanged)
    Q_PROPERTY(bool attached READ attached NOTIFY attachedChanged)

public:
    explicit PimFeedRefresh(QQuickItem* parent = nullptr);
    ~PimFeedRefresh() override;

    PimCommunityPresenter* presenter() const { return presenter_; }
    void setPresenter(PimCommunityPresenter* presenter);
    bool attached() const { return static_cast<bool>(scroll_); }
    // A refresh it started is running.
    bool refreshing() const { return task_ && !task_.finished(); }

Q_SIGNALS:
    void presenterChanged();
    void attachedChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attach();
    void detach();
    void handleScroll(const QWheelEvent& event);

    QPointer<PimCommunityPresenter> presenter_;
    QPointer<QQuickItem> scroll_;
    QPointer<QQuickWindow> window_;
    PullToRefreshTracker tracker_;
    ModelTask task_;
};

}  // namespace qm
