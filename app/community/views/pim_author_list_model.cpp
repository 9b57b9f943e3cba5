/*
 * Presents hidden author records to QML as role values. The base list stores the rows, data()
 * converts one field at a time on request, and the constructor turns row changes into count
 * notifications.
 */
#include "app/community/views/pim_author_list_model.hpp"

#include "app/community/views/pim_record_variants.hpp"

namespace qm {

PimAuthorListModel::PimAuthorListModel(QObject* parent) : PimRecordList<PimAuthor>(parent) {
    // Without these connections, bindings on count would keep their old number when rows come or
    // go.
    connect(this, &QAbstractItemModel::rowsInserted, this, &PimAuthorListModel::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &PimAuthorListModel::countChanged);
}

QVariant PimAuthorListModel::data(const QModelIndex& index, int role) const {
    // The row check stops an index past the end from reading outside items().
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const PimAuthor& author = items()[static_cast<std::size_t>(index.row())];
    switch (role) {
        case AuthorIDRole: return QString::fromStdString(author.id);
        case UsernameRole: return QString::fromStdString(author.username);
        case DisplayNameRole: return QString::fromStdString(author.displayName);
        case AvatarRole: return QString::fromStdString(author.avatar.value_or(""));
        case AuthorRole: return authorMap(author);
        default: return {};
    }
}

QHash<int, QByteArray> PimAuthorListModel::roleNames() const {
    // A new role needs a name here and a case in data().
    return {{AuthorIDRole, "authorID"},
            {UsernameRole, "username"},
            {DisplayNameRole, "displayName"},
            {AvatarRole, "avatar"},
            {AuthorRole, "author"}};
}

}  // namespace qm
