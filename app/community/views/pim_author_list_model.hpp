// The authors the user has hidden, as list rows for the views.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "app/community/model/community_records.hpp"
#include "app/community/views/pim_record_list.hpp"

namespace qm {

// One row per author, in the service's order. Roles: "authorID", "username",
// "displayName", "avatar" (empty when none) and "author", the map that the
// community model's setBlocked takes back.
class PimAuthorListModel : public PimRecordList<PimAuthor> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The community model owns its list of hidden authors.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { AuthorIDRole = Qt::UserRole + 1, UsernameRole, DisplayNameRole, AvatarRole, AuthorRole };

    explicit PimAuthorListModel(QObject* parent = nullptr);

    int count() const { return rowCount(); }
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();
};

}  // namespace qm
