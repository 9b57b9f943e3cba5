/*
 * Serves comment records as rows of a Qt list: the base list holds the records, data() reads one
 * field of a row for the role asked, and roleNames() gives the names a view uses for those roles.
 * The count is the base list's row count, and its change signal is passed on from row insertions
 * and removals.
 */
#include "app/community/views/pim_comment_list_model.hpp"

#include "app/community/views/pim_record_variants.hpp"

namespace qm {

PimCommentListModel::PimCommentListModel(QObject* parent) : PimRecordList<CommunityComment>(parent) {
    connect(this, &QAbstractItemModel::rowsInserted, this, &PimCommentListModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &PimCommentListModel::countChanged);
}

QVariant PimCommentListModel::data(const QModelIndex& index, int role) const {
    // isValid() already rules out negative rows, so the upper bound is what remains to check
    // before the unsigned cast.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const CommunityComment& comment = items()[static_cast<std::size_t>(index.row())];
    switch (role) {
        case CommentIDRole: return QString::fromStdString(comment.id);
        case TextRole: return QString::fromStdString(comment.text);
        case CreatedAtRole: return dateTimeOf(comment.createdAt);
        case UsernameRole: return QString::fromStdString(comment.author.username);
        case AvatarRole: return QString::fromStdString(comment.author.avatar.value_or(""));
        case AvatarNameRole:
            return QString::fromStdString(comment.author.displayName.empty() ? comment.author.username
                                                                             : comment.author.displayName);
        case MineRole: return comment.mine;
        default: return {};
    }
}

QHash<int, QByteArray> PimCommentListModel::roleNames() const {
    // A new role needs an entry here and a case in data(), which otherwise returns an empty
    // variant.
    return {{CommentIDRole, "commentID"}, {TextRole, "text"},         {CreatedAtRole, "createdAt"},
            {UsernameRole, "username"},   {AvatarRole, "avatar"},     {AvatarNameRole, "avatarName"},
            {MineRole, "mine"}};
}

}  // namespace qm
