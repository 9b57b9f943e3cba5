/*
 * Turns what the model holds and what the user does into the properties a feed screen binds to.
 * Tab choices are written to the model as mode, search and mood; the model's change signals come
 * back here, where they refresh the derived values through the one viewChanged signal and start a
 * delayed load. start() needs a completed view and a model, and stop() undoes it, so a swap of the
 * model is a stop, the new pointer and a start. The tasks work through the model and leave their
 * results there, not here.
 */
#include "app/community/views/pim_community_presenter.hpp"

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/views/pim_community_model.hpp"
#pragma pop_macro("emit")


#include "app/community/views/community_feed_texts.hpp"
#include "platform/core/error.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

namespace asio = boost::asio;
namespace texts = CommunityFeedTexts;

namespace {

// These ids are also the model's modes, except that selectTab() turns "search" into mode "feed"
// with a query. start() still accepts "search" as a mode it finds in the model.
const QString feedTab = QStringLiteral("feed");
const QString searchTab = QStringLiteral("search");
const QString likedTab = QStringLiteral("liked");
const QString mineTab = QStringLiteral("mine");

// Gives an empty id for anything that is not a post, so callers that must tell "no post" from a
// post also compare validity.
QString postIDOf(const QVariant& post) {
    auto record = postFromVariant(post);
    return record ? QString::fromStdString(record->id) : QString();
}

// A failure of a task the screen started for itself: cancellations end it
// quietly; the model publishes its own failures, so any other is a fault.
void endedQuietly(std::exception_ptr failure) {
    if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
}

}  // namespace

// The saved mood starts as "Все" and not empty, because the first visit to the search tab writes
// it to the model as the mood.
PimCommunityPresenter::PimCommunityPresenter(QObject* parent)
    : QObject(parent), savedMood_(PimCommunityModel::allMoods) {}

PimCommunityPresenter::~PimCommunityPresenter() { stop(); }

void PimCommunityPresenter::componentComplete() {
    complete_ = true;
    start();
}

// The old model's connections and tasks must go before the pointer changes, since start() does
// nothing while started_ is set. viewChanged is emitted here too because start() returns early for
// a null model, yet the derived values have changed.
void PimCommunityPresenter::setModel(PimCommunityModel* model) {
    if (model == model_) return;
    stop();
    model_ = model;
    emit modelChanged();
    emit viewChanged();
    start();
}

void PimCommunityPresenter::setRecovering(bool value) {
    if (value == recovering_) return;
    recovering_ = value;
    emit recoveringChanged();
    // The connection is back: a failure it caused is loaded over once.
    if (started_ && loads_ && !value && model_ && model_->error()) model_->startLoad(false);
}

void PimCommunityPresenter::setLoads(bool value) {
    if (value == loads_) return;
    loads_ = value;
    emit loadsChanged();
}

// Losing the focus cancels the retry task; regaining it begins a full new 15 s wait, not the rest
// of the old one.
void PimCommunityPresenter::setActive(bool value) {
    if (value == active_) return;
    active_ = value;
    emit activeChanged();
    if (started_) restartRetry();
}

// --- Lifetime of the screen's tasks ---

void PimCommunityPresenter::start() {
    // componentComplete() and setModel() may come in either order; the later of the two passes
    // this check, and started_ keeps a second call from doubling the tasks.
    if (!complete_ || !model_ || started_) return;
    started_ = true;

    // The tab follows the filter the model holds, which outlives the screen.
    const QString& mode = model_->mode();
    if (mode == likedTab || mode == mineTab) {
        setSelectedTab(mode);
    } else if (mode == searchTab || !model_->search().isEmpty() || model_->mood() != PimCommunityModel::allMoods) {
        // The saved pair is taken from the model first, so that a later selectTab("search")
        // restores this filter. For example, mode "feed" with search "abc" opens on the search tab
        // with "abc" saved.
        setSaved(model_->search(), model_->mood());
        setSelectedTab(searchTab);
    } else {
        setSelectedTab(feedTab);
    }

    PimCommunityModel* model = model_;
    const auto changed = [this] { emit viewChanged(); };
    // Connected even when loads_ is false, so a preview still follows the model; restartFilter()
    // returns early in that case. A mode change also emits viewChanged because the titles and
    // empty texts depend on the mode.
    watching_ = {
        connect(model, &PimCommunityModel::loadingChanged, this, changed),
        connect(model, &PimCommunityModel::errorChanged, this, changed),
        connect(model, &PimCommunityModel::categoriesChanged, this, changed),
        connect(model, &PimCommunityModel::nextChanged, this, changed),
        connect(model->posts(), &PimPostListModel::countChanged, this, changed),
        connect(model, &PimCommunityModel::modeChanged, this, [this] {
            emit viewChanged();
            restartFilter();
        }),
        connect(model, &PimCommunityModel::searchChanged, this, &PimCommunityPresenter::restartFilter),
        connect(model, &PimCommunityModel::moodChanged, this, &PimCommunityPresenter::restartFilter),
    };

    if (!loads_) {
        emit viewChanged();
        return;
    }
    // The lambda captures nothing and takes the model as a parameter: parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda before the body
    // resumes.
    opening_ = spawn([](PimCommunityModel* model) -> asio::awaitable<void> {
        co_await model->loadProfile();
        // The likes stay on the device for a later try; the feed does not
        // show this failure.
        try {
            co_await model->migrateLocalLikes();
        } catch (const Error& failure) {
            // A cancellation must go on so that the task ends here; any other Error is dropped.
            if (failure.isCancellation()) throw;
        }
    }(model));
    // The callback captures this but runs on the model's executor, which outlives the screen, so
    // stop() has to cancel the ticker before the presenter goes.
    ticker_ = timers().repeating(model->executor(), 60, 60, [this] {
        now_ = QDateTime::currentDateTimeUtc();
        emit nowChanged();
    });
    // A real key holds two "|" characters and so never equals the cleared one: the first load is
    // scheduled even if the filter is the same as before a stop().
    filterKey_.clear();
    restartFilter();
    restartRetry();
    emit viewChanged();
}

// Reads nothing from the model, so it also works once model_ has become null. Detached tasks are
// not held here and carry on.
void PimCommunityPresenter::stop() {
    for (const auto& connection : watching_) disconnect(connection);
    watching_.clear();
    opening_.cancel();
    filter_.cancel();
    retry_.cancel();
    opening_ = filter_ = retry_ = {};
    ticker_.cancel();
    ticker_ = {};
    started_ = false;
}

// Dereferences model_, as timers() does, so callers must have checked it or started_ first.
ModelTask PimCommunityPresenter::spawn(asio::awaitable<void> body) {
    return ModelTask::spawn(model_->executor(), std::move(body), endedQuietly);
}

void PimCommunityPresenter::spawnDetached(asio::awaitable<void> body) {
    // The handle is let go: the task runs to its end (or the model's).
    ModelTask::spawn(model_->executor(), std::move(body), endedQuietly);
}

QString PimCommunityPresenter::filterKey() const {
    return model_->mode() + QLatin1Char('|') + model_->search() + QLatin1Char('|') + model_->mood();
}

void PimCommunityPresenter::restartFilter() {
    if (!started_ || !loads_) return;
    const QString key = filterKey();
    // One tab change can emit up to three signals; a repeat with the same key leaves the running
    // task and its wait alone.
    if (key == filterKey_ && filter_) return;
    filterKey_ = key;
    // Cancels the older task whether it still waits or is already loading. With search changes at
    // 0, 100 and 200 ms, only the last task survives its wait, and it loads at about 450 ms.
    filter_.cancel();
    filter_ = spawn([](TimerService& timers, PimCommunityModel* model) -> asio::awaitable<void> {
        co_await sleepContinuously(timers, filterDelay);
        co_await model->load(false);
    }(timers(), model_));
}

void PimCommunityPresenter::restartRetry() {
    retry_.cancel();
    retry_ = {};
    if (!started_ || !loads_ || !active_) return;
    retry_ = spawn([](TimerService& timers, PimCommunityModel* model) -> asio::awaitable<void> {
        for (;;) {
            // The wait comes first and starts anew after each load: if a load takes 4 s, the next
            // check comes about 19 s after the previous one.
            co_await sleepContinuously(timers, retryInterval);
            // The failure is recognised by how its text begins, so the prefix and the wording of
            // that failure have to change together.
            if (model->error() && model->error()->startsWith(QString::fromUtf8(texts::noEndpointPrefix)) &&
                !model->loading()) {
                co_await model->load(false);
            }
        }
    }(timers(), model_));
}

TimerService& PimCommunityPresenter::timers() const { return *model_->api().services().timers; }

// --- Operations ---

void PimCommunityPresenter::selectTab(const QString& tab) {
    if (!model_) return;
    // Must run before the setters below overwrite the model's search and mood. Leaving search with
    // "abc" for "liked" saves "abc" and gives the key "liked||Все"; coming back writes "abc"
    // again.
    if (selectedTab_ == searchTab) setSaved(model_->search(), model_->mood());
    setSelectedTab(tab);
    const bool search = tab == searchTab;
    model_->setMode(search ? feedTab : tab);
    model_->setSearch(search ? savedSearch_ : QString());
    model_->setMood(search ? savedMood_ : PimCommunityModel::allMoods);
}

asio::awaitable<void> PimCommunityPresenter::refresh() { return refreshRun(this); }

// Static, with a QPointer parameter, because a coroutine's body starts only when it is awaited or
// spawned; a member coroutine would then read a this that may be gone. Two requests made before
// the first one runs are sorted out by the refreshing_ check here.
asio::awaitable<void> PimCommunityPresenter::refreshRun(QPointer<PimCommunityPresenter> self) {
    // The run starts later than it was asked for: the screen may be gone.
    if (!self || self->refreshing_ || !self->model_) co_return;
    PimCommunityModel* model = self->model_;
    self->setRefreshing(true);
    // Lowered however the load ends, also when the screen goes first.
    struct Lower {
        QPointer<PimCommunityPresenter> self;
        ~Lower() {
            if (self) self->setRefreshing(false);
        }
    } lower{self};
    co_await model->load(false);
}

void PimCommunityPresenter::startRefresh() {
    if (!model_ || refreshing_) return;
    spawnDetached(refresh());
}

void PimCommunityPresenter::retry() {
    if (!model_) return;
    spawnDetached([](PimCommunityModel* model) -> asio::awaitable<void> {
        // load() publishes its failure instead of throwing it, so the profile is loaded even when
        // the feed could not be.
        co_await model->load(false);
        co_await model->loadProfile();
    }(model_));
}

void PimCommunityPresenter::loadMore() {
    if (model_ && !model_->loading()) model_->startLoad(true);
}

void PimCommunityPresenter::newPost() {
    if (!model_) return;
    if (model_->profile().username.empty()) {
        setProfile(true);
    } else {
        setComposing(true);
    }
}

void PimCommunityPresenter::confirmDeletion() {
    // The value is checked again because the confirmation may hold no post, and it is cleared only
    // after the model has been given it.
    if (model_ && postFromVariant(deleting_)) model_->startDeletePost(deleting_);
    setDeleting({});
}

void PimCommunityPresenter::commentsClosed() {
    setComments({});
    if (model_) model_->startLoad(false);
}

void PimCommunityPresenter::shared() {
    // Uses setSelectedTab() and not selectTab(), which would save the search being left and write
    // to the model.
    setSelectedTab(feedTab);
    setSaved(QString(), PimCommunityModel::allMoods);
}

// --- State ---

void PimCommunityPresenter::setSelectedTab(const QString& tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    emit selectedTabChanged();
    emit viewChanged();
}

void PimCommunityPresenter::setSaved(const QString& search, const QString& mood) {
    if (search == savedSearch_ && mood == savedMood_) return;
    savedSearch_ = search;
    savedMood_ = mood;
    emit savedChanged();
}

void PimCommunityPresenter::setRefreshing(bool value) {
    if (value == refreshing_) return;
    refreshing_ = value;
    emit refreshingChanged();
}

void PimCommunityPresenter::setComposing(bool value) {
    if (value == composing_) return;
    composing_ = value;
    emit composingChanged();
}

void PimCommunityPresenter::setProfile(bool value) {
    if (value == profile_) return;
    profile_ = value;
    emit profileChanged();
}

void PimCommunityPresenter::setComments(const QVariant& post) {
    // Anything that is not a post becomes an invalid QVariant, which stands for a closed sheet.
    const QVariant value = postFromVariant(post) ? post : QVariant();
    // Posts are compared by id only: setting a newer copy of the post already shown, say with
    // another like count, keeps the old value and emits nothing.
    if (postIDOf(value) == commentsPostID() && value.isValid() == comments_.isValid()) return;
    comments_ = value;
    emit commentsChanged();
}

void PimCommunityPresenter::setReporting(const QVariant& post) {
    const QVariant value = postFromVariant(post) ? post : QVariant();
    if (postIDOf(value) == reportingPostID() && value.isValid() == reporting_.isValid()) return;
    reporting_ = value;
    emit reportingChanged();
}

void PimCommunityPresenter::setDeleting(const QVariant& post) {
    const QVariant value = postFromVariant(post) ? post : QVariant();
    if (postIDOf(value) == postIDOf(deleting_) && value.isValid() == deleting_.isValid()) return;
    deleting_ = value;
    emit deletingChanged();
}

QString PimCommunityPresenter::commentsPostID() const { return postIDOf(comments_); }
QString PimCommunityPresenter::reportingPostID() const { return postIDOf(reporting_); }

// --- Derived values ---

bool PimCommunityPresenter::showsHeader() const { return selectedTab_ == mineTab; }

QString PimCommunityPresenter::headerTitle() const {
    const QString mode = model_ ? model_->mode() : feedTab;
    if (mode == likedTab) return QString::fromUtf8(texts::likedTitle);
    if (mode == mineTab) return QString::fromUtf8(texts::mineTitle);
    return QString::fromUtf8(texts::feedTitle);
}

bool PimCommunityPresenter::showsSearch() const { return selectedTab_ == searchTab; }

QStringList PimCommunityPresenter::chips() const {
    QStringList chips{PimCommunityModel::allMoods};
    if (model_) chips += model_->categories();
    return chips;
}

QString PimCommunityPresenter::listState() const {
    // The order matters: posts win over loading and errors, so a reload of a filled list shows
    // neither "progress" nor "nothing". Without a model the answer is "posts" too, which adds
    // nothing to the list.
    if (!model_ || model_->posts()->count() > 0) return QStringLiteral("posts");
    if (model_->loading()) return QStringLiteral("progress");
    if (model_->error()) return QStringLiteral("nothing");
    return QStringLiteral("empty");
}

QString PimCommunityPresenter::emptyTitle() const {
    const QString mode = model_ ? model_->mode() : feedTab;
    if (mode == mineTab) return QString::fromUtf8(texts::mineEmptyTitle);
    if (mode == likedTab) return QString::fromUtf8(texts::likedEmptyTitle);
    return QString::fromUtf8(texts::emptyTitle);
}

QString PimCommunityPresenter::emptySubtitle() const {
    const QString mode = model_ ? model_->mode() : feedTab;
    return QString::fromUtf8(mode == likedTab ? texts::likedEmptySubtitle : texts::emptySubtitle);
}

bool PimCommunityPresenter::showsMore() const { return model_ && !model_->next().isEmpty(); }

// showsMore() is false without a model, so the second operand is not evaluated then.
bool PimCommunityPresenter::moreEnabled() const { return showsMore() && !model_->loading(); }

QVariantList PimCommunityPresenter::tabs() {
    const auto tab = [](const QString& id, const char* title, const char* icon) {
        return QVariantMap{{QStringLiteral("id"), id},
                           {QStringLiteral("title"), QString::fromUtf8(title)},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)}};
    };
    return {tab(feedTab, texts::feedTab, "pawprint.fill"), tab(searchTab, texts::searchTab, "magnifyingglass"),
            tab(likedTab, texts::likedTab, "heart"), tab(mineTab, texts::mineTab, "person")};
}

QVariantMap PimCommunityPresenter::texts() {
    QVariantMap map;
    const auto add = [&map](const char* name, const char* text) {
        map.insert(QString::fromLatin1(name), QString::fromUtf8(text));
    };
    // Before "::" the compiler looks up only namespaces, types and templates, so texts here is the
    // namespace alias and not this method of the same name.
    add("headerSubtitle", texts::headerSubtitle);
    add("searchPlaceholder", texts::searchPlaceholder);
    add("searchLabel", texts::searchLabel);
    add("recovering", texts::recovering);
    add("retry", texts::retry);
    add("loadingPosts", texts::loadingPosts);
    add("refreshingPosts", texts::refreshingPosts);
    add("more", texts::more);
    add("refreshFeed", texts::refreshFeed);
    add("newPost", texts::newPost);
    add("deleteTitle", texts::deleteTitle);
    add("deleteButton", texts::deleteButton);
    return map;
}

}  // namespace qm
