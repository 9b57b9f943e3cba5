/*
 * Exposes community posts to QML as rows, converting a post's fields on request and caching
 * nothing. The base list holds the posts; the set of posts with a like under way belongs to
 * someone else and is only read here, so its owner has to announce changes to it through
 * changingChanged.
 */
#include "app/community/views/pim_post_list_model.hpp"

#include <QDateTime>
#include <QVariantList>

namespace qm {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

QVariantList commentMaps(const std::optional<std::vector<CommunityComment>>& comments) {
    QVariantList list;
    // No preview and an empty preview both give an empty list, so a view need not tell them apart.
    if (!comments) return list;
    for (const auto& comment : *comments) {
        list.append(QVariantMap{{QStringLiteral("id"), text(comment.id)},
                                {QStringLiteral("postID"), text(comment.postID)},
                                {QStringLiteral("text"), text(comment.text)},
                                {QStringLiteral("createdAt"), dateTimeOf(comment.createdAt)},
                                {QStringLiteral("author"), authorMap(comment.author)},
                                {QStringLiteral("mine"), comment.mine}});
    }
    return list;
}

}  // namespace

// The set is kept by reference, not copied: it must outlive the model, and later changes to it are
// seen by the next read.
PimPostListModel::PimPostListModel(const std::set<std::string>& changing, QObject* parent)
    : PimRecordList<CommunityPost>(parent), changing_(changing) {
    // The count follows rows coming and going; a change inside a row does not touch it.
    connect(this, &QAbstractItemModel::rowsInserted, this, &PimPostListModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &PimPostListModel::countChanged);
}

QVariant PimPostListModel::data(const QModelIndex& index, int role) const {
    // An invalid or outdated index gets an empty value instead of reading past the end of the
    // posts.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const CommunityPost& post = items()[static_cast<std::size_t>(index.row())];
    switch (role) {
        case PostIDRole: return text(post.id);
        case NameRole: return text(post.name);
        case TitleRole: return text(post.title);
        case CaptionRole: return text(post.caption);
        case MoodRole: return text(post.mood);
        case AssetRole: return text(post.asset);
        case CreatedAtRole: return dateTimeOf(post.createdAt);
        case AuthorRole: return authorMap(post.author);
        // Counts are stored as qint64 whatever integer type the record uses, so QML gets one known
        // type.
        case LikeCountRole: return QVariant::fromValue<qint64>(post.likeCount);
        case LikedRole: return post.liked;
        case CommentCountRole: return QVariant::fromValue<qint64>(post.commentCount);
        case MineRole: return post.mine;
        case CommentPreviewRole: return commentMaps(post.commentPreview);
        // Looked up in the set at each read; views keep the old answer until the role is reported
        // as changed.
        case ChangingRole: return changing_.contains(post.id);
        // The variant holds its own copy of the record, so it stays usable after the row changes
        // or goes.
        case PostRole: return QVariant::fromValue(post);
        default: return {};
    }
}

QHash<int, QByteArray> PimPostListModel::roleNames() const {
    // Delegates bind to these names. A new role needs its place in the enum, in data() and here.
    return {{PostIDRole, "postID"},
            {NameRole, "name"},
            {TitleRole, "title"},
            {CaptionRole, "caption"},
            {MoodRole, "mood"},
            {AssetRole, "asset"},
            {CreatedAtRole, "createdAt"},
            {AuthorRole, "author"},
            {LikeCountRole, "likeCount"},
            {LikedRole, "liked"},
            {CommentCountRole, "commentCount"},
            {MineRole, "mine"},
            {CommentPreviewRole, "commentPreview"},
            {ChangingRole, "changing"},
            {PostRole, "post"}};
}

}  // namespace qm
