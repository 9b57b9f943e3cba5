/*
 * Keeps the community state the views show: the feed with its filters, the profile, the blocked
 * authors and the ids of posts whose like is under way. Operations are coroutines that ask the API
 * and then publish through setters, which emit only when a value differs. Feed loads, profile
 * requests and likes each remember a counter before they suspend and drop their answer if it has
 * moved on; reset() raises all three counters when the account's state is cleared. The start
 * functions turn calls from the views into tasks that the destructor cancels.
 */
#include "app/community/views/pim_community_model.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/community/model/pim_path.hpp"
#include "app/community/views/pim_record_variants.hpp"

// GCC 12 pairs the coroutine frames' own operator new and delete in the
// ramp of some Asio coroutines and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;

namespace {

const QString likedMode = QStringLiteral("liked");
const QString mineMode = QStringLiteral("mine");

QStringList textList(const std::vector<std::string>& values) {
    QStringList list;
    list.reserve(qsizetype(values.size()));
    for (const auto& value : values) list.append(QString::fromStdString(value));
    return list;
}

bool isSampleID(std::string_view id) {
    return std::find(std::begin(PimCommunityModel::sampleIDs), std::end(PimCommunityModel::sampleIDs), id) !=
           std::end(PimCommunityModel::sampleIDs);
}

// The ids kept under the liked-cats key, in stored order: split at every ",",
// empty pieces dropped, nothing trimmed, sample posts left out.
std::vector<std::string> storedLikes(const DefaultsStore& defaults) {
    // A missing key reads as an empty string, which gives no ids.
    const std::string stored = defaults.string(PimCommunityModel::likedCatsKey).value.value_or("");
    std::vector<std::string> ids;
    std::size_t from = 0;
    while (from <= stored.size()) {
        // find() returns npos after the last comma; min() turns that into the end of the string,
        // so the last piece is taken and the loop ends. With "a,,b" the pieces are "a" (0 to 1),
        // an empty one at 2, which is dropped, and "b" (3 to 4); from then becomes 5, past the
        // size of 4.
        const std::size_t comma = std::min(stored.find(',', from), stored.size());
        std::string piece = stored.substr(from, comma - from);
        if (!piece.empty() && !isSampleID(piece)) ids.push_back(std::move(piece));
        from = comma + 1;
    }
    return ids;
}

// Request bodies are made outside the coroutines: GCC 12 cannot keep an
// initializer list in a coroutine frame.
json::Json likeBody(bool liked) {
    json::Json body = json::Json::object();
    body["liked"] = liked;
    return body;
}

json::Json blockBody(const std::string& userID, bool blocked) {
    json::Json body = json::Json::object();
    body["userID"] = userID;
    body["blocked"] = blocked;
    return body;
}

}  // namespace

// The api parameter has been moved from by the time remotePhotos_ is built, so that member is
// given api_ instead.
PimCommunityModel::PimCommunityModel(PimAPI api, DefaultsStore defaults, QtExecutor executor, QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      defaults_(std::move(defaults)),
      executor_(executor.boundTo(this)),
      posts_(changing_, this),
      blocked_(this),
      remotePhotos_(api_, executor, this) {}

PimCommunityModel::~PimCommunityModel() {
    // The coroutines reach this object through a plain pointer, so those still running are
    // cancelled when it goes.
    for (const auto& task : tasks_) task.cancel();
}

QVariantMap PimCommunityModel::profileValue() const { return profileMap(profile_); }

QStringList PimCommunityModel::changingValue() const {
    QStringList ids;
    for (const auto& id : changing_) ids.append(QString::fromStdString(id));
    return ids;
}

// The three filter setters store and announce the value but request nothing. The feed follows when
// a load is started, which reads the filters as they are at that moment.
void PimCommunityModel::setMode(const QString& mode) {
    if (mode_ == mode) return;
    mode_ = mode;
    Q_EMIT modeChanged();
}

void PimCommunityModel::setSearch(const QString& search) {
    if (search_ == search) return;
    search_ = search;
    Q_EMIT searchChanged();
}

void PimCommunityModel::setMood(const QString& mood) {
    if (mood_ == mood) return;
    mood_ = mood;
    Q_EMIT moodChanged();
}

// --- Feed ---

asio::awaitable<void> PimCommunityModel::load(bool more) {
    // Raised before the first suspension, so a newer load outdates this one. If this load holds 5
    // and another takes 6, this one finds 6 != 5 on waking and leaves the posts and the loading
    // flag to the other.
    const std::int64_t mine = ++generation_;
    setLoading(true);
    setError(std::nullopt);
    // The search text and the mood are sent even when empty. The mode adds at most one more
    // filter; "feed" adds none.
    PimQuery query{{"q", search_.toStdString()}, {"mood", mood_.toStdString()}};
    if (mode_ == likedMode) query.emplace_back("liked", "1");
    if (mode_ == mineMode) query.emplace_back("mine", "1");
    // The cursor left by the last applied answer; this load replaces it with its own at the end.
    if (more) query.emplace_back("before", next_.toStdString());

    std::optional<PimFeedResponse> answer;
    std::exception_ptr failure;
    try {
        answer = co_await api_.request<PimFeedResponse>("posts", "GET", std::nullopt, std::move(query));
    } catch (...) {
        // Held until after the generation check, so an outdated load's failure is dropped just as
        // its answer would be.
        failure = std::current_exception();
    }
    // A newer load (or a reset) owns the feed and `loading` now.
    if (generation_ != mine) co_return;
    if (failure) {
        // A cancellation shows no error, but loading is still turned off because no newer load
        // will do it.
        if (!isCancellationFailure(failure)) setError(QString::fromStdString(failureText(failure)));
        setLoading(false);
        co_return;
    }

    // An answer without categories, or with an empty list, keeps the ones already known.
    if (answer->categories && !answer->categories->empty()) {
        setCategories(textList(*answer->categories));
        // allMoods stands for no choice, so it need not be in the list. Because the mood is set to
        // it before the nested load, that load does not come back into this branch while the mood
        // stays so.
        if (mood_ != allMoods && !categories_.contains(mood_)) {
            // The chosen category is gone: all categories, loaded afresh;
            // nothing of this answer is shown.
            setMood(allMoods);
            co_await load(false);
            co_return;
        }
    }
    if (more) {
        // Posts already in the list are skipped, so a later page that repeats one does not give it
        // a second row. With posts 1, 2 and 3 shown and an answer of 3 and 4, only 4 is appended.
        std::unordered_set<std::string> shown;
        for (const auto& post : posts_.items()) shown.insert(post.id);
        std::vector<CommunityPost> added;
        for (auto& post : answer->posts) {
            if (!shown.contains(post.id)) added.push_back(std::move(post));
        }
        posts_.append(std::move(added));
    } else {
        posts_.assign(std::move(answer->posts));
    }
    setNext(QString::fromStdString(answer->next));
    // The setters above emit signals, and a slot may have called reset() in the meantime; the
    // loading flag is then no longer this load's to change.
    if (generation_ == mine) setLoading(false);
}

// --- Profile ---

asio::awaitable<void> PimCommunityModel::loadProfile() {
    // Counted apart from the feed's loads, so a profile load and a feed load can run side by side
    // without outdating each other.
    const std::int64_t mine = ++profileGeneration_;
    setError(std::nullopt);
    std::optional<PimProfileResponse> answer;
    std::exception_ptr failure;
    try {
        answer = co_await api_.request<PimProfileResponse>("profile", "GET");
    } catch (...) {
        failure = std::current_exception();
    }
    if (profileGeneration_ != mine) co_return;
    if (failure) {
        // Unlike the feed, the profile shows a cancellation too.
        setError(QString::fromStdString(failureText(failure)));
        co_return;
    }
    setProfile(std::move(answer->profile));
    blocked_.assign(std::move(answer->blocked));
    // A missing address is published as an empty string, so one from an earlier answer does not
    // linger.
    setAccountEmail(QString::fromStdString(answer->accountEmail.value_or("")));
}

asio::awaitable<void> PimCommunityModel::migrateLocalLikes() {
    const std::vector<std::string> ids = storedLikes(defaults_);
    // When the key holds only sample ids or empty pieces, nothing is sent and the key is left in
    // place.
    if (ids.empty()) co_return;
    // One after another; the first failure ends the run and keeps the key,
    // so a later run sends every id again (a repeated like is harmless).
    for (const auto& id : ids) {
        co_await api_.request<CommunityPost>(PimPath::postLike(id), "POST", likeBody(true));
    }
    // Reached only after every like has been accepted; a failed request leaves the function by its
    // exception before this line. The feed is then loaded again to show the likes.
    defaults_.remove(likedCatsKey);
    co_await load(false);
}

asio::awaitable<void> PimCommunityModel::setAvatar(std::optional<Bytes> jpeg) {
    // Read but not raised: an avatar change does not outdate a profile load, while loadProfile()
    // and reset() do outdate an avatar change.
    const std::int64_t remembered = profileGeneration_;
    PimProfile answer;
    // No photo means that the current avatar is to be deleted.
    if (!jpeg) {
        answer = co_await api_.request<PimProfile>("profile/avatar/delete", "POST", json::Json::object());
    } else {
        // The JSON layer's steps, with the photo as the raw body.
        auto credentials = api_.credentials();
        // Only the endpoints are moved out of the credentials; the token is still needed for the
        // send below.
        auto endpoints = PimAPI::withoutHost(std::move(credentials.endpoints), api_.services().fallbackHost);
        std::string body(jpeg->begin(), jpeg->end());
        const std::string reply = co_await api_.send("profile/avatar", "POST", std::move(body), "image/jpeg", {},
                                                     false, std::move(endpoints), credentials.token);
        // send() gives back the reply as text, so it is decoded here, whereas request() returns a
        // finished record.
        answer = json::decodeText<PimProfile>(reply, PimAPI::coder());
    }
    // A profile load or a reset came in between: this answer is stale.
    if (profileGeneration_ != remembered) throw cancelledError();
    setProfile(std::move(answer));
    co_await load(false);
}

// --- Posts ---

asio::awaitable<void> PimCommunityModel::toggleLike(CommunityPost post, bool likeOnly) {
    const int row = posts_.rowOf(post.id);
    // The list's own record is preferred, since the one passed in may carry an older like state
    // and that state decides what is sent. It is a copy because the list can change during the
    // request.
    const CommunityPost current = row >= 0 ? posts_.items()[std::size_t(row)] : std::move(post);
    // With likeOnly a like is never taken back: a post already liked is left alone.
    if (likeOnly && current.liked) co_return;
    // One like request per post at a time; another call for the same post is ignored until the
    // first has ended.
    if (changing_.contains(current.id)) co_return;
    const std::string id = current.id;
    // The account's counter is used and not the feed's, so reloading the feed during the request
    // does not discard the like's answer.
    const std::int64_t account = accountGeneration_;
    addChanging(id);
    std::optional<CommunityPost> answer;
    std::exception_ptr failure;
    try {
        // likeOnly sends true; otherwise the current state is inverted, so a liked post sends
        // false.
        answer = co_await api_.request<CommunityPost>(PimPath::postLike(id), "POST",
                                                      likeBody(likeOnly || !current.liked));
    } catch (...) {
        failure = std::current_exception();
    }
    // The account the like was made for is gone: neither its answer nor its
    // failure belongs to the list shown now.
    if (accountGeneration_ != account) co_return;
    if (failure) {
        setError(QString::fromStdString(failureText(failure)));
    } else {
        const bool liked = answer->liked;
        // The row is looked up again because a load may have moved or removed the post during the
        // request. When it is gone, nothing is replaced.
        if (const int at = posts_.rowOf(id); at >= 0) posts_.replace(at, std::move(*answer));
        // In the liked list, a post whose like was taken back has to leave; in other modes it
        // stays with its new state.
        if (mode_ == likedMode && !liked) posts_.removeID(id);
    }
    // Reached after success and failure alike, so the post can be liked again. The early return
    // for a changed account skips it: reset() has already emptied the set, and the id may by now
    // belong to a new account's request.
    removeChanging(id);
}

asio::awaitable<void> PimCommunityModel::deletePost(CommunityPost post) {
    try {
        // The request routine drops the post's cached photo itself.
        co_await api_.request<PimOK>(PimPath::postDelete(post.id), "POST", json::Json::object());
    } catch (...) {
        showFailure(std::current_exception());
        co_return;
    }
    // The row goes only after the service has confirmed the deletion; a failure above leaves it in
    // the list.
    posts_.removeID(post.id);
}

asio::awaitable<void> PimCommunityModel::setBlocked(PimAuthor author, bool blocked) {
    try {
        co_await api_.request<PimOK>("block", "POST", blockBody(author.id, blocked));
    } catch (...) {
        showFailure(std::current_exception());
        co_return;
    }
    // The profile answer carries the blocked list, so it is fetched anew along with the feed.
    // Since request failures are handled above, a caller such as the comments sheet can go on with
    // its own reload.
    co_await loadProfile();
    co_await load(false);
}

void PimCommunityModel::reset() {
    // Requests under way are not cancelled here; the raised counters make load(), loadProfile()
    // and toggleLike() drop their answers, and make setAvatar() throw a cancellation.
    ++profileGeneration_;
    ++generation_;
    ++accountGeneration_;
    posts_.clear();
    setProfile(PimProfile{});
    setAccountEmail(QString());
    blocked_.clear();
    // The whole set goes with one signal. No row needs telling, because the posts were cleared
    // above.
    if (!changing_.empty()) {
        changing_.clear();
        Q_EMIT changingChanged();
    }
    setNext(QString());
    setSearch(QString());
    setMode(QStringLiteral("feed"));
    setError(std::nullopt);
    // A load under way is outdated by now and will not turn the flag off itself, so it is done
    // here.
    setLoading(false);
}

// --- Starting operations from the views ---

void PimCommunityModel::startTask(asio::awaitable<void> body) {
    // Each start first drops the finished tasks, so the list holds little more than what is still
    // running.
    std::erase_if(tasks_, [](const ModelTask& task) { return task.finished(); });
    tasks_.push_back(ModelTask::spawn(executor_, std::move(body), [](std::exception_ptr failure) {
        // The operations publish their failures themselves; one escaping is a fault.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    }));
}

void PimCommunityModel::startLoad(bool more) { startTask(load(more)); }

void PimCommunityModel::startLoadProfile() { startTask(loadProfile()); }

void PimCommunityModel::startMigrateLocalLikes() {
    // The object is passed as a parameter and not captured: the lambda is a temporary that is gone
    // after this statement, while parameters are copied into the coroutine's frame and last as
    // long as it does.
    startTask([](PimCommunityModel* self) -> asio::awaitable<void> {
        // The feed does not show this failure: the key stays for a later run.
        try {
            // Only Error is swallowed here; any other exception reaches the handler in
            // startTask().
            co_await self->migrateLocalLikes();
        } catch (const Error&) {
        }
    }(this));
}

void PimCommunityModel::startToggleLike(const QVariant& post, bool likeOnly) {
    // A value that does not convert to a post is ignored, and no task is started.
    if (auto record = postFromVariant(post)) startTask(toggleLike(std::move(*record), likeOnly));
}

void PimCommunityModel::startDeletePost(const QVariant& post) {
    if (auto record = postFromVariant(post)) startTask(deletePost(std::move(*record)));
}

void PimCommunityModel::startSetBlocked(const QVariant& author, bool blocked) {
    if (auto record = authorFromVariant(author)) startTask(setBlocked(std::move(*record), blocked));
}

void PimCommunityModel::startSetAvatar(const QByteArray& jpeg) {
    std::optional<Bytes> bytes;
    // An empty array leaves the optional unset, which setAvatar() takes as a request to delete the
    // avatar.
    if (!jpeg.isEmpty()) bytes = Bytes(jpeg.begin(), jpeg.end());
    startTask([](PimCommunityModel* self, std::optional<Bytes> bytes) -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
            co_await self->setAvatar(std::move(bytes));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            Q_EMIT self->avatarChangeEnded(true, QString());
        } else if (isCancellationFailure(failure)) {
            // A cancellation, which setAvatar() also throws for an outdated answer, is reported as
            // not done with an empty text, so the view can tell it from a failure that has a
            // message.
            Q_EMIT self->avatarChangeEnded(false, QString());
        } else {
            Q_EMIT self->avatarChangeEnded(false, QString::fromStdString(failureText(failure)));
        }
    }(this, std::move(bytes)));
}

// --- Published fields ---

void PimCommunityModel::showFailure(const std::exception_ptr& failure) {
    // Cancellations are shown as well, unlike in load(), which filters them out.
    setError(QString::fromStdString(failureText(failure)));
}

// Uses the same lists and setters as real answers, so the views get the same signals. The loading
// flag, the blocked list and the counters are not touched.
void PimCommunityModel::showPreview(std::vector<CommunityPost> posts, PimProfile profile,
                                    std::optional<QString> error, QString next) {
    posts_.assign(std::move(posts));
    setProfile(std::move(profile));
    setError(std::move(error));
    setNext(std::move(next));
}

void PimCommunityModel::setError(std::optional<QString> text) {
    // No error and an empty text compare as different, so a change from one to the other is still
    // announced.
    if (error_ == text) return;
    error_ = std::move(text);
    Q_EMIT errorChanged();
}

void PimCommunityModel::setLoading(bool value) {
    if (loading_ == value) return;
    loading_ = value;
    Q_EMIT loadingChanged();
}

void PimCommunityModel::setNext(QString value) {
    if (next_ == value) return;
    next_ = std::move(value);
    Q_EMIT nextChanged();
}

void PimCommunityModel::setProfile(PimProfile profile) {
    if (profile_ == profile) return;
    profile_ = std::move(profile);
    Q_EMIT profileChanged();
}

void PimCommunityModel::setAccountEmail(QString value) {
    if (accountEmail_ == value) return;
    accountEmail_ = std::move(value);
    Q_EMIT accountEmailChanged();
}

void PimCommunityModel::setCategories(QStringList value) {
    if (categories_ == value) return;
    categories_ = std::move(value);
    Q_EMIT categoriesChanged();
}

void PimCommunityModel::addChanging(const std::string& id) {
    // An id that is already in the set causes no signals. Otherwise the set is changed first, so
    // whoever reacts to the two signals below finds it up to date.
    if (!changing_.insert(id).second) return;
    posts_.changingChanged(id);
    Q_EMIT changingChanged();
}

void PimCommunityModel::removeChanging(const std::string& id) {
    if (changing_.erase(id) == 0) return;
    posts_.changingChanged(id);
    Q_EMIT changingChanged();
}

}  // namespace qm
