/*
 * Runs the comments of one post: requests go through the community model's API, and a successful
 * load fills comments_ for the view. The start functions wrap a coroutine in a task, and a send or
 * deletion that succeeds is followed by load(), so the rows come from the service and not from a
 * local edit. An executor and a community have to be set first, through setApp() or use(): without
 * the executor no task starts, and without the community the operations return at once.
 */
#include "app/community/views/pim_comments_sheet_model.hpp"

#include "app/community/model/pim_path.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_record_variants.hpp"
#include "app/shell/app_context.hpp"

namespace qm {

namespace asio = boost::asio;

PimCommentsSheetModel::PimCommentsSheetModel(QObject* parent) : QObject(parent), comments_(this) {}

PimCommentsSheetModel::~PimCommentsSheetModel() {
    // Only tied tasks are kept in tasks_, so this ends the loads begun by start() and leaves
    // sends, deletions and hides alone.
    for (const auto& task : tasks_) task.cancel();
}

void PimCommentsSheetModel::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    // A community set beforehand wins over the app's, while the executor comes from the app in
    // either case. A null app leaves both as they were.
    if (app) use(Services{.community = community_ ? community_.data() : app->communityModel(), .executor = app->executor()});
    emit appChanged();
}

PimCommunityModel* PimCommentsSheetModel::community() const { return community_; }

void PimCommentsSheetModel::setCommunity(PimCommunityModel* community) {
    if (community_ == community) return;
    community_ = community;
    emit communityChanged();
}

void PimCommentsSheetModel::use(Services services) {
    executor_ = services.executor.boundTo(this);
    if (services.community) setCommunity(services.community);
}

// --- Published state ---

void PimCommentsSheetModel::setPost(const QVariant& post) {
    post_ = post;
    if (const auto record = postFromVariant(post)) {
        setPostID(QString::fromStdString(record->id));
        setPostName(QString::fromStdString(record->name));
    }
}

void PimCommentsSheetModel::setPostID(const QString& id) {
    if (postID_ == id) return;
    postID_ = id;
    emit postIDChanged();
}

void PimCommentsSheetModel::setPostName(const QString& name) {
    if (postName_ == name) return;
    postName_ = name;
    emit postNameChanged();
}

void PimCommentsSheetModel::setText(const QString& text) {
    if (text_ == text) return;
    // canSend is derived from the text and the busy flag, so it is compared before and after the
    // change. Going from "" to "a" emits canSendChanged; going from "a" to "ab" emits textChanged
    // alone.
    const bool could = canSend();
    text_ = text;
    emit textChanged();
    if (could != canSend()) emit canSendChanged();
}

// QString::trimmed takes white space and line breaks alike.
bool PimCommentsSheetModel::canSend() const { return !busy_ && !text_.trimmed().isEmpty(); }

void PimCommentsSheetModel::setReporting(const QString& id) {
    if (reporting_ == id) return;
    reporting_ = id;
    emit reportingChanged();
}

void PimCommentsSheetModel::setDeleting(const QString& id) {
    if (deleting_ == id) return;
    deleting_ = id;
    emit deletingChanged();
}

QVariantMap PimCommentsSheetModel::texts() {
    namespace t = CommentsTexts;
    QVariantMap map;
    // The keys are plain strings that QML looks up at run time, so renaming one here breaks the
    // view without a compile error.
    const auto add = [&](const char* key, const char* text) { map.insert(QLatin1String(key), QString::fromUtf8(text)); };
    add("title", t::title);
    add("close", t::close);
    add("actions", t::actions);
    add("remove", t::remove);
    add("report", t::report);
    add("hideAuthor", t::hideAuthor);
    add("emptyTitle", t::emptyTitle);
    add("emptySubtitle", t::emptySubtitle);
    add("retry", t::retry);
    add("placeholder", t::placeholder);
    add("fieldLabel", t::fieldLabel);
    add("send", t::send);
    add("deleteTitle", t::deleteTitle);
    return map;
}

void PimCommentsSheetModel::setBusy(bool busy) {
    if (busy_ == busy) return;
    const bool could = canSend();
    busy_ = busy;
    emit busyChanged();
    if (could != canSend()) emit canSendChanged();
}

void PimCommentsSheetModel::setLoading(bool loading) {
    if (loading_ == loading) return;
    loading_ = loading;
    emit loadingChanged();
}

void PimCommentsSheetModel::setError(std::optional<QString> error) {
    // No error and an empty error text are different values here: hasError() is false for the
    // first and true for the second.
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

void PimCommentsSheetModel::setFailure(const std::exception_ptr& failure) {
    // A cancellation leaves the error as it was.
    if (!isCancellationFailure(failure)) setError(QString::fromStdString(failureText(failure)));
}

// --- Operations ---

asio::awaitable<void> PimCommentsSheetModel::load() {
    if (!community_) co_return;
    const std::uint64_t generation = ++loadGeneration_;
    setError(std::nullopt);
    // Kept instead of handled in the catch block, so that an outdated load's failure meets the
    // same generation check as its answer. If load 1 is still waiting when load 2 starts, load 1
    // finds 1 != 2 and changes nothing.
    std::exception_ptr failure;
    std::optional<PimCommentsResponse> reply;
    try {
        reply = co_await community_->api().request<PimCommentsResponse>(PimPath::postComments(postID_.toStdString()),
                                                                        "GET");
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer load has started: its end decides.
    if (generation != loadGeneration_) co_return;
    if (reply) {
        // Set before the rows are replaced, so the new comments' ages are counted from the new
        // time.
        now_ = QDateTime::currentDateTimeUtc();
        emit nowChanged();
        comments_.assign(std::move(reply->comments));
    } else {
        // The rows already shown stay in place when a load fails.
        setFailure(failure);
    }
    setLoading(false);
}

asio::awaitable<void> PimCommentsSheetModel::send() {
    // Tested again although startSend() has tested it, since the state can change before the
    // coroutine runs. setBusy(true) comes before the first suspension, so a second send stops
    // here.
    if (!canSend() || !community_) co_return;
    setBusy(true);
    setError(std::nullopt);
    json::Json body = json::Json::object();
    body["text"] = text_.toStdString();
    try {
        // The comment made is not used: the list reloads.
        co_await community_->api().request<CommunityComment>(PimPath::postComments(postID_.toStdString()), "POST",
                                                             std::move(body));
    } catch (...) {
        // The text is left in the field, so the user can send it again once busy is off.
        setFailure(std::current_exception());
        setBusy(false);
        co_return;
    }
    setText(QString());
    // busy stays on through the reload, so the next send has to wait for it. load() handles a
    // request failure itself, so the two lines below still run.
    co_await load();
    emit scrollToLatest();
    setBusy(false);
}

// The id is taken by value because the coroutine outlives the caller's string: confirmDeletion()
// clears deleting_ right after starting it.
asio::awaitable<void> PimCommentsSheetModel::deleteComment(std::string id) {
    if (!community_) co_return;
    try {
        co_await community_->api().request<PimOK>(PimPath::commentDelete(id), "POST", json::Json::object());
    } catch (...) {
        setFailure(std::current_exception());
        co_return;
    }
    co_await load();
}

asio::awaitable<void> PimCommentsSheetModel::hideAuthor(std::string commentID) {
    const int row = comments_.rowOf(commentID);
    // A reload may have removed the comment since the user chose it; then there is no author to
    // hide.
    if (row < 0 || !community_) co_return;
    // A copy, because a load that ends during the wait below replaces the records in comments_.
    const PimAuthor author = comments_.items()[static_cast<std::size_t>(row)].author;
    // A failure lands in the model's error, which the feed shows.
    co_await community_->setBlocked(author, true);
    co_await load();
}

void PimCommentsSheetModel::showPreview(std::vector<CommunityComment> comments, std::optional<QString> error) {
    // Whatever load is still on its way is older than this.
    ++loadGeneration_;
    comments_.assign(std::move(comments));
    setError(std::move(error));
    setLoading(false);
}

// --- Starting operations from the view ---

void PimCommentsSheetModel::startTask(asio::awaitable<void> body, bool tied) {
    if (!executor_) return;
    // Finished tasks are dropped at each start, so the list does not grow with the number of
    // operations.
    std::erase_if(tasks_, [](const ModelTask& task) { return task.finished(); });
    auto task = ModelTask::spawn(*executor_, std::move(body), [](std::exception_ptr failure) {
        // The operations publish their failures themselves; one escaping is a fault.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
    if (tied) tasks_.push_back(std::move(task));
}

void PimCommentsSheetModel::start() { startTask(load(), true); }
void PimCommentsSheetModel::startLoad() { startTask(load(), false); }

void PimCommentsSheetModel::startSend() {
    if (canSend()) startTask(send(), false);
}

void PimCommentsSheetModel::confirmDeletion() {
    // The id is copied into the task before setDeleting() empties it.
    if (!deleting_.isEmpty()) startTask(deleteComment(deleting_.toStdString()), false);
    setDeleting(QString());
}

void PimCommentsSheetModel::startHideAuthor(const QString& commentID) {
    startTask(hideAuthor(commentID.toStdString()), false);
}

}  // namespace qm
