// The community feed screen's state and rules: the selected tab and the
// search kept while another tab is shown, the feed's sheets and deletion
// confirmation, its refresh, and the tasks it keeps while shown (the profile,
// the filter's load 250 ms after its last change, the 15 s retry while the
// service cannot be reached). PimCommunityView.qml lays it out and binds.
#pragma once

#include <memory>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/connection/model_task.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

class PimCommunityModel;
class TimerService;

// Made by the feed view (one per shown feed), on the Qt thread; the model
// outlives it. Its tasks start once the view is complete and end with the
// presenter:
//   - opening: the profile, then the migration of the likes kept on the device;
//   - filter: keyed by mode|search|mood; 250 ms after the key last changed
//     (and once when shown) the first page loads;
//   - retry: while `active`, every 15 s, a first-page load when the model's
//     error is the "no endpoint" failure and nothing loads.
// When `recovering` goes from true to false with an error, the first page
// loads once. Loads run on the model's executor, so a screen that goes away
// never leaves the model's load half done; what the screen starts that is not
// its own to keep (retry, more, refresh, deletion) runs to its end.
//
// On appearance the selected tab follows the model's filter (a model left on
// "mine" shows "Мои" selected, a filtered feed shows "Поиск" with its query),
// so the tab bar never disagrees with the list.
class PimCommunityPresenter : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_MOC_INCLUDE("app/community/views/pim_community_model.hpp")
    Q_PROPERTY(qm::PimCommunityModel* model READ model WRITE setModel NOTIFY modelChanged)
    // The connection is being re-established.
    Q_PROPERTY(bool recovering READ recovering WRITE setRecovering NOTIFY recoveringChanged)
    // Whether the screen loads: false leaves the model as it stands (a
    // preview of samples); set before the view completes.
    Q_PROPERTY(bool loads READ loads WRITE setLoads NOTIFY loadsChanged)
    // The app is the active one (its window has the focus).
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

    Q_PROPERTY(QString selectedTab READ selectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString savedSearch READ savedSearch NOTIFY savedChanged)
    Q_PROPERTY(QString savedMood READ savedMood NOTIFY savedChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool composing READ composing WRITE setComposing NOTIFY composingChanged)
    Q_PROPERTY(bool profile READ profile WRITE setProfile NOTIFY profileChanged)
    // The posts whose comments sheet, report sheet or deletion confirmation
    // is shown (a list row's "post" role), or null.
    Q_PROPERTY(QVariant comments READ comments WRITE setComments NOTIFY commentsChanged)
    Q_PROPERTY(QVariant reporting READ reporting WRITE setReporting NOTIFY reportingChanged)
    Q_PROPERTY(QVariant deleting READ deleting WRITE setDeleting NOTIFY deletingChanged)
    Q_PROPERTY(QString commentsPostID READ commentsPostID NOTIFY commentsChanged)
    Q_PROPERTY(QString reportingPostID READ reportingPostID NOTIFY reportingChanged)

    // Derived from the tab and the model.
    Q_PROPERTY(bool showsHeader READ showsHeader NOTIFY selectedTabChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY viewChanged)
    Q_PROPERTY(bool showsSearch READ showsSearch NOTIFY selectedTabChanged)
    // "Все" followed by the model's categories.
    Q_PROPERTY(QStringList chips READ chips NOTIFY viewChanged)
    // What the list shows above its posts: "posts" (nothing: there are
    // posts), "progress", "nothing" (an error with no posts) or "empty".
    Q_PROPERTY(QString listState READ listState NOTIFY viewChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY viewChanged)
    Q_PROPERTY(QString emptySubtitle READ emptySubtitle NOTIFY viewChanged)
    Q_PROPERTY(bool showsMore READ showsMore NOTIFY viewChanged)
    Q_PROPERTY(bool moreEnabled READ moreEnabled NOTIFY viewChanged)
    // The time the cards' ages count to, moved on every minute.
    Q_PROPERTY(QDateTime now READ now NOTIFY nowChanged)
    // The four tabs in the bar's order: maps of id, title and icon.
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    // Every fixed text of the screen, by the names of CommunityFeedTexts.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    static constexpr double filterDelay = 0.25;
    static constexpr double retryInterval = 15;

    explicit PimCommunityPresenter(QObject* parent = nullptr);
    ~PimCommunityPresenter() override;

    void classBegin() override {}
    void componentComplete() override;

    PimCommunityModel* model() const noexcept { return model_; }
    void setModel(PimCommunityModel* model);
    bool recovering() const noexcept { return recovering_; }
    void setRecovering(bool value);
    bool loads() const noexcept { return loads_; }
    void setLoads(bool value);
    bool active() const noexcept { return active_; }
    void setActive(bool value);

    const QString& selectedTab() const noexcept { return selectedTab_; }
    const QString& savedSearch() const noexcept { return savedSearch_; }
    const QString& savedMood() const noexcept { return savedMood_; }
    bool refreshing() const noexcept { return refreshing_; }
    bool composing() const noexcept { return composing_; }
    void setComposing(bool value);
    bool profile() const noexcept { return profile_; }
    void setProfile(bool value);
    const QVariant& comments() const noexcept { return comments_; }
    void setComments(const QVariant& post);
    const QVariant& reporting() const noexcept { return reporting_; }
    void setReporting(const QVariant& post);
    const QVariant& deleting() const noexcept { return deleting_; }
    void setDeleting(const QVariant& post);
    QString commentsPostID() const;
    QString reportingPostID() const;

    bool showsHeader() const;
    QString headerTitle() const;
    bool showsSearch() const;
    QStringList chips() const;
    QString listState() const;
    QString emptyTitle() const;
    QString emptySubtitle() const;
    bool showsMore() const;
    bool moreEnabled() const;
    const QDateTime& now() const noexcept { return now_; }
    static QVariantList tabs();
    static QVariantMap texts();

    // --- The screen's operations ---
    // The tab buttons: the model's mode, search and mood by the tab.
    Q_INVOKABLE void selectTab(const QString& tab);
    // Loads the first page unless a refresh of the screen runs; `refreshing`
    // is true meanwhile. Ends when the load has ended.
    boost::asio::awaitable<void> refresh();
    // The context menu and Ctrl+R: refresh() as a task of its own.
    Q_INVOKABLE void startRefresh();
    // "Повторить": the first page, then the profile.
    Q_INVOKABLE void retry();
    // "Ещё котиков".
    Q_INVOKABLE void loadMore();
    // The new-post button: the profile sheet while there is no user name,
    // else the compose sheet.
    Q_INVOKABLE void newPost();
    // "Удалить" of the confirmation: the post goes to the model's deletion
    // and the confirmation closes at once.
    Q_INVOKABLE void confirmDeletion();
    // The comments sheet has closed: the first page loads again for fresh counts.
    Q_INVOKABLE void commentsClosed();
    // A publication went through: back to the feed tab with no saved search.
    Q_INVOKABLE void shared();

    // The timers the screen runs on: the community client's.
    TimerService& timers() const;

Q_SIGNALS:
    void modelChanged();
    void recoveringChanged();
    void activeChanged();
    void loadsChanged();
    void selectedTabChanged();
    void savedChanged();
    void refreshingChanged();
    void composingChanged();
    void profileChanged();
    void commentsChanged();
    void reportingChanged();
    void deletingChanged();
    void viewChanged();
    void nowChanged();

private:
    static boost::asio::awaitable<void> refreshRun(QPointer<PimCommunityPresenter> self);
    void start();
    void stop();
    void restartFilter();
    void restartRetry();
    // Runs `body` on the model's executor as a task that is not the screen's.
    void spawnDetached(boost::asio::awaitable<void> body);
    ModelTask spawn(boost::asio::awaitable<void> body);
    void setSelectedTab(const QString& tab);
    void setSaved(const QString& search, const QString& mood);
    void setRefreshing(bool value);
    QString filterKey() const;

    QPointer<PimCommunityModel> model_;
    bool complete_ = false;
    bool started_ = false;
    bool recovering_ = false;
    bool active_ = false;
    bool loads_ = true;
    QString selectedTab_ = QStringLiteral("feed");
    QString savedSearch_;
    QString savedMood_;
    bool refreshing_ = false;
    bool composing_ = false;
    bool profile_ = false;
    QVariant comments_;
    QVariant reporting_;
    QVariant deleting_;

    QString filterKey_;
    ModelTask opening_;
    ModelTask filter_;
    ModelTask retry_;
    QList<QMetaObject::Connection> watching_;
    QDateTime now_ = QDateTime::currentDateTimeUtc();
    Cancelable ticker_;
};

}  // namespace qm
