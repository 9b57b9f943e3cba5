// The comments of one post, as list rows for the comments sheet.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "app/community/model/community_records.hpp"
#include "app/community/views/pim_record_list.hpp"

namespace qm {

// One row per comment, in the service's order. Roles: "commentID", "text",
// "createdAt" (a date-time), "username", "avatar" (empty when none),
// "avatarName" (the display name, or the user name when that is empty: the
// avatar's letter) and "mine".
class PimCommentListModel : public PimRecordList<CommunityComment> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The comments sheet's model owns its comments.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { CommentIDRole = Qt::UserRole + 1, TextRole, CreatedAtRole, UsernameRole, AvatarRole, AvatarNameRole, MineRole };

    explicit PimCommentListModel(QObject* parent = nullptr);

    int count() const { return rowCount(); }
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();
};

}  // namespace qm
