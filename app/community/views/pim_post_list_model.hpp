// The feed's posts as list rows for the views.
#pragma once

#include <set>
#include <string>

#include <QHash>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/community/model/community_records.hpp"
#include "app/community/views/pim_record_list.hpp"
#include "app/community/views/pim_record_variants.hpp"

namespace qm {

// One row per post, in the model's order. The roles are the post's fields
// ("postID" for its id, "author" and "commentPreview" as maps), "changing"
// (its like request runs) and "post", the record itself, which a view hands
// back to the community model's operations unchanged.
class PimPostListModel : public PimRecordList<CommunityPost> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The community model owns its list of posts.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        PostIDRole = Qt::UserRole + 1,
        NameRole,
        TitleRole,
        CaptionRole,
        MoodRole,
        AssetRole,
        CreatedAtRole,
        AuthorRole,
        LikeCountRole,
        LikedRole,
        CommentCountRole,
        MineRole,
        CommentPreviewRole,
        ChangingRole,
        PostRole,
    };

    explicit PimPostListModel(const std::set<std::string>& changing, QObject* parent = nullptr);

    int count() const { return rowCount(); }
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The "changing" role of the rows of `id` has changed.
    void changingChanged(const std::string& id) { changedRolesOf(id, {ChangingRole}); }

Q_SIGNALS:
    void countChanged();

private:
    const std::set<std::string>& changing_;
};

}  // namespace qm
