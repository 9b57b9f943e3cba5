// The app's community state object: the feed that is shown (tab, search,
// category, paging cursor), the user's community profile and hidden authors,
// and the actions on posts, the avatar and the likes kept on the device.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <boost/asio/awaitable.hpp>

#include "app/community/model/community_records.hpp"
#include "app/community/model/pim_api.hpp"
#include "app/community/views/pim_author_list_model.hpp"
#include "app/community/views/pim_remote_photos.hpp"
#include "app/community/views/pim_post_list_model.hpp"
#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/core/bytes.hpp"
#include "platform/store/defaults_store.hpp"

namespace qm {

// Lives on the Qt thread (the main actor): every member is called there and
// its operations are coroutines on the Qt executor (bound to the model, so
// none resumes after it is gone). Operations overlap at their requests; what
// keeps the state straight is `generation` for feed answers,
// `profileGeneration` for profile answers and `changing` for likes. A like's
// answer or failure that arrives after a reset() is dropped as well: it
// belongs to the account the reset let go.
//
// Published fields are Q_PROPERTYs with change signals, emitted only on a
// real change. The posts and the hidden authors are list models that change
// by row inserts, removals, moves and row changes, never by a reset, so a
// list view keeps its place when the feed reloads or grows.
//
// Failures: load, loadProfile, toggleLike, deletePost and setBlocked publish
// theirs in `error` (the failure's own text) and never throw; load skips
// cancellations. migrateLocalLikes and setAvatar throw to their caller and
// leave `error` alone.
class PimCommunityModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes the one community model and hands it to the community screens.")
    Q_PROPERTY(qm::PimPostListModel* posts READ posts CONSTANT)
    Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountEmailChanged)
    Q_PROPERTY(QVariantMap profile READ profileValue NOTIFY profileChanged)
    Q_PROPERTY(qm::PimAuthorListModel* blocked READ blocked CONSTANT)
    Q_PROPERTY(QString error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QStringList changing READ changingValue NOTIFY changingChanged)
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(QString mood READ mood WRITE setMood NOTIFY moodChanged)
    Q_PROPERTY(QStringList categories READ categories NOTIFY categoriesChanged)
    Q_PROPERTY(QString next READ next NOTIFY nextChanged)
    Q_PROPERTY(qm::PimRemotePhotos* remotePhotos READ remotePhotos CONSTANT)

public:
    // The defaults key of the post ids liked on this device by earlier
    // versions, comma-separated.
    static constexpr std::string_view likedCatsKey = "quillmere.likedCats";
    // Built-in sample posts, never sent.
    static constexpr std::string_view sampleIDs[] = {"cat-sun", "cat-box", "cat-window"};
    // The category filter's value for all categories.
    static inline const QString allMoods = QStringLiteral("Все");

    // `api` is the community client (base path "v1/access/cats/"), `defaults`
    // the program's user defaults; `executor` the Qt thread's.
    PimCommunityModel(PimAPI api, DefaultsStore defaults, QtExecutor executor, QObject* parent = nullptr);
    ~PimCommunityModel() override;

    // --- Published state ---
    PimPostListModel* posts() noexcept { return &posts_; }
    const QString& accountEmail() const noexcept { return accountEmail_; }
    const PimProfile& profile() const noexcept { return profile_; }
    QVariantMap profileValue() const;
    PimAuthorListModel* blocked() noexcept { return &blocked_; }
    const std::optional<QString>& error() const noexcept { return error_; }
    QString errorValue() const { return error_.value_or(QString()); }
    bool loading() const noexcept { return loading_; }
    const std::set<std::string>& changing() const noexcept { return changing_; }
    QStringList changingValue() const;
    // "feed", "liked", "mine" or "search": only "liked" and "mine" change the
    // feed's query.
    const QString& mode() const noexcept { return mode_; }
    void setMode(const QString& mode);
    const QString& search() const noexcept { return search_; }
    void setSearch(const QString& search);
    const QString& mood() const noexcept { return mood_; }
    void setMood(const QString& mood);
    const QStringList& categories() const noexcept { return categories_; }
    const QString& next() const noexcept { return next_; }

    // --- Working state ---
    std::int64_t generation() const noexcept { return generation_; }
    std::int64_t profileGeneration() const noexcept { return profileGeneration_; }
    // The community client, for screens that send their own requests (the
    // comments sheet).
    const PimAPI& api() const noexcept { return api_; }
    // The Qt thread's executor, bound to the model: work on it never
    // resumes into a model that is gone.
    const QtExecutor& executor() const noexcept { return executor_; }
    // Photos and avatars for the views, over the same client.
    PimRemotePhotos* remotePhotos() noexcept { return &remotePhotos_; }

    // --- Operations ---

    // Loads the first page of the feed (`more` false: the list is replaced)
    // or the page after `next` (`more` true: new posts are appended, posts
    // already shown are not repeated). A category list without the chosen
    // mood sets it to "Все" and loads once more instead.
    boost::asio::awaitable<void> load(bool more);
    // Loads the profile, the hidden authors and the account's e-mail; shows
    // a cancellation like any other failure.
    boost::asio::awaitable<void> loadProfile();
    // Sends the likes kept under "quillmere.likedCats" one by one (sample
    // posts left out), stopping at and throwing the first failure; after a
    // full run the key goes and the feed reloads.
    boost::asio::awaitable<void> migrateLocalLikes();
    // Uploads `jpeg` as the avatar, or removes the avatar when none; the
    // answer becomes `profile` and the feed reloads. Throws the request's
    // failure, or cancelledError() when a profile load or a reset came in
    // between (the answer is then dropped).
    boost::asio::awaitable<void> setAvatar(std::optional<Bytes> jpeg);
    // Likes or unlikes the post (the current copy in `posts` decides, else
    // `post` itself); with `likeOnly` it only ever likes. One request per
    // post at a time.
    boost::asio::awaitable<void> toggleLike(CommunityPost post, bool likeOnly);
    boost::asio::awaitable<void> deletePost(CommunityPost post);
    // Hides (or shows again) every post of `author`, then reloads the
    // profile and the feed.
    boost::asio::awaitable<void> setBlocked(PimAuthor author, bool blocked);
    // The answer of a saved profile (the profile editor sends the save
    // itself): it becomes `profile`; the feed is not reloaded.
    void takeSavedProfile(PimProfile profile) { setProfile(std::move(profile)); }
    // Drops everything of the signed-in account (the mood and the categories
    // stay); every answer still on its way is dropped.
    Q_INVOKABLE void reset();
    // Shows `posts`, `profile`, `error` and `next` as they are given, with
    // nothing asked of the service (the screenshot tool's samples).
    void showPreview(std::vector<CommunityPost> posts, PimProfile profile, std::optional<QString> error,
                     QString next);

    // What the views call: each starts its operation as a task of the model.
    Q_INVOKABLE void startLoad(bool more);
    Q_INVOKABLE void startLoadProfile();
    // The migration of local likes, whose failure the feed does not show.
    Q_INVOKABLE void startMigrateLocalLikes();
    // `post` is a row's "post" role; anything else is ignored.
    Q_INVOKABLE void startToggleLike(const QVariant& post, bool likeOnly);
    Q_INVOKABLE void startDeletePost(const QVariant& post);
    // `author` is a map with at least "id" (a row's "author" role).
    Q_INVOKABLE void startSetBlocked(const QVariant& author, bool blocked);
    // An empty `jpeg` removes the avatar; avatarChangeEnded tells the end.
    Q_INVOKABLE void startSetAvatar(const QByteArray& jpeg);

Q_SIGNALS:
    void accountEmailChanged();
    void profileChanged();
    void errorChanged();
    void loadingChanged();
    void changingChanged();
    void modeChanged();
    void searchChanged();
    void moodChanged();
    void categoriesChanged();
    void nextChanged();
    // A startSetAvatar has ended: `failure` is the failure's text, empty on
    // success and when the change was cancelled.
    void avatarChangeEnded(bool succeeded, const QString& failure);

private:
    // Runs `body` as a task of the model, cancelled when the model goes.
    void startTask(boost::asio::awaitable<void> body);
    void setError(std::optional<QString> text);
    void setLoading(bool value);
    void setNext(QString value);
    void setProfile(PimProfile profile);
    void setAccountEmail(QString value);
    void setCategories(QStringList value);
    void addChanging(const std::string& id);
    void removeChanging(const std::string& id);
    void showFailure(const std::exception_ptr& failure);

    PimAPI api_;
    DefaultsStore defaults_;
    QtExecutor executor_;  // bound to this model

    // Published fields, in declaration order.
    std::set<std::string> changing_;  // declared before posts_, which reads it
    PimPostListModel posts_;
    QString accountEmail_;
    PimProfile profile_;
    PimAuthorListModel blocked_;
    std::optional<QString> error_;
    bool loading_ = false;
    QString mode_ = QStringLiteral("feed");
    QString search_;
    QString mood_ = allMoods;
    QStringList categories_{QStringLiteral("Сони"), QStringLiteral("В коробке"), QStringLiteral("Наблюдатели"),
                            QStringLiteral("Игривые"), QStringLiteral("Другие")};
    QString next_;

    // Working fields.
    std::int64_t profileGeneration_ = 0;
    std::int64_t generation_ = 0;
    // Raised by reset() only: a like started before it has lost its account.
    std::int64_t accountGeneration_ = 0;
    PimRemotePhotos remotePhotos_;
    std::vector<ModelTask> tasks_;
};

}  // namespace qm
