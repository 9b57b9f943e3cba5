// The community's list rows change by inserts, removals, moves and row
// changes only: every change sequence must leave the rows equal to the new
// list and stay consistent for the views (checked by Qt's model tester).
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/community/views/pim_author_list_model.hpp"

namespace qm {
namespace {

// Authors "a:1", "b:1", ...: the id before the colon, the display name after.
std::vector<PimAuthor> authors(const std::vector<std::string>& specs) {
    std::vector<PimAuthor> list;
    for (const auto& spec : specs) {
        // Without a colon find() gives npos, and substr(0, npos) takes the whole spec: "a" becomes
        // id "a" with an empty name, "b:2" becomes id "b" named "2".
        const auto colon = spec.find(':');
        PimAuthor author;
        author.id = spec.substr(0, colon);
        author.username = "u";
        author.displayName = colon == std::string::npos ? "" : spec.substr(colon + 1);
        list.push_back(author);
    }
    return list;
}

// The four numbers count signals, not rows, so they also hold assign() to grouping neighbouring
// rows into one step. A change to its algorithm can reach the right list and still fail here.
TEST(PimRecordList, AssignReachesTheNewListWithoutAReset) {
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> after;
        // Three for {b, c} to {a, b, x, y, c, z}: a, then x and y as one run, then z.
        int inserts;
        // Dropping b and c from {a, b, c, d} is one run; dropping a and c is two, since b stays
        // between them.
        int removals;
        // {a, b, c} to {c, b, a} takes two: c to the front gives c, a, b, then b before a. With
        // the repeated id in {a, a, b}, the counts fit b moving up past the second a, which is
        // then removed as a leftover.
        int moves;
        int changes;
    };
    const std::vector<Case> cases{
        {{}, {"a", "b", "c"}, 1, 0, 0, 0},
        {{"a", "b", "c"}, {}, 0, 1, 0, 0},
        {{"a", "b", "c"}, {"a", "b", "c"}, 0, 0, 0, 0},
        {{"a", "b", "c"}, {"a", "b:2", "c"}, 0, 0, 0, 1},
        {{"a", "b", "c", "d"}, {"a", "d"}, 0, 1, 0, 0},
        {{"a", "b", "c", "d"}, {"b", "d"}, 0, 2, 0, 0},
        {{"b", "c"}, {"a", "b", "x", "y", "c", "z"}, 3, 0, 0, 0},
        {{"a", "b", "c"}, {"c", "b", "a"}, 0, 0, 2, 0},
        {{"a", "b", "c", "d"}, {"d", "x", "a", "c:2"}, 1, 1, 1, 1},
        // Repeated ids in either list.
        {{"a", "a", "b"}, {"a", "b"}, 0, 1, 1, 0},
        {{"a", "b"}, {"a", "b", "a"}, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        PimAuthorListModel list;
        // Filled before the tester and the spies are attached, so the signals of this first
        // assign() are not counted.
        list.assign(authors(c.before));
        // Fatal ends the whole test program at the first inconsistency, so later cases do not run
        // after one.
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QSignalSpy inserts(&list, &QAbstractItemModel::rowsInserted);
        QSignalSpy removals(&list, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moves(&list, &QAbstractItemModel::rowsMoved);
        QSignalSpy changes(&list, &QAbstractItemModel::dataChanged);
        QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
        list.assign(authors(c.after));

        const std::string name = ::testing::PrintToString(c.before) + " -> " + ::testing::PrintToString(c.after);
        EXPECT_EQ(list.items(), authors(c.after)) << name;
        EXPECT_EQ(list.count(), int(c.after.size())) << name;
        EXPECT_EQ(inserts.count(), c.inserts) << name;
        EXPECT_EQ(removals.count(), c.removals) << name;
        EXPECT_EQ(moves.count(), c.moves) << name;
        EXPECT_EQ(changes.count(), c.changes) << name;
        EXPECT_EQ(resets.count(), 0) << name;
    }
}

TEST(PimRecordList, RowsShowTheRecordAndItsMap) {
    PimAuthorListModel list;
    list.assign({PimAuthor{"u1", "murka", "Мурка", "avatar-of-murka-1"}});
    const QModelIndex row = list.index(0);
    EXPECT_EQ(row.data(PimAuthorListModel::DisplayNameRole).toString(), "Мурка");
    EXPECT_EQ(row.data(PimAuthorListModel::AvatarRole).toString(), "avatar-of-murka-1");
    const QVariantMap map = row.data(PimAuthorListModel::AuthorRole).toMap();
    EXPECT_EQ(map.value("id").toString(), "u1");
    EXPECT_EQ(map.value("username").toString(), "murka");
    // Delegates in QML bind to this name; the same value is called "id" inside the author map, so
    // the two spellings must not be mixed up.
    EXPECT_EQ(list.roleNames().value(PimAuthorListModel::AuthorIDRole), "authorID");
}

}  // namespace
}  // namespace qm
