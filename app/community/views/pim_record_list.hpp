// The rows of a list of community records (posts, authors) for the views:
// every change is told as row inserts, removals, moves and changes, never as
// a reset, so a list view keeps its delegates and its scroll position.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <QAbstractListModel>

namespace qm {

// `T` has a std::string `id` and operator==. Lives on the Qt thread. The
// subclasses name the roles and say what each row shows.
template <class T>
class PimRecordList : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    const std::vector<T>& items() const noexcept { return items_; }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(items_.size());
    }

    // Makes the rows equal to `target`: rows whose id is gone are removed,
    // rows whose id stays are moved into place and changed when their record
    // changed, and new ones are inserted in runs.
    void assign(std::vector<T> target) {
        std::unordered_set<std::string> wanted;
        for (const T& item : target) wanted.insert(item.id);
        removeRowsWhere([&](const T& item) { return !wanted.contains(item.id); });
        // How often each id still occurs in the rows not yet placed.
        std::unordered_map<std::string, std::size_t> unplaced;
        for (const T& item : items_) ++unplaced[item.id];
        std::size_t row = 0;
        while (row < target.size()) {
            const std::string& id = target[row].id;
            if (row < items_.size() && items_[row].id == id) {
                --unplaced[id];
                change(row, std::move(target[row]));
                ++row;
                continue;
            }
            if (unplaced[id] > 0) {
                std::size_t from = row + 1;
                while (items_[from].id != id) ++from;
                beginMoveRows(QModelIndex(), int(from), int(from), QModelIndex(), int(row));
                std::rotate(items_.begin() + row, items_.begin() + from, items_.begin() + from + 1);
                endMoveRows();
                --unplaced[id];
                change(row, std::move(target[row]));
                ++row;
                continue;
            }
            std::size_t end = row + 1;
            while (end < target.size() && unplaced[target[end].id] == 0) ++end;
            beginInsertRows(QModelIndex(), int(row), int(end - 1));
            items_.insert(items_.begin() + row, std::make_move_iterator(target.begin() + row),
                          std::make_move_iterator(target.begin() + end));
            endInsertRows();
            row = end;
        }
        if (items_.size() > target.size()) {
            beginRemoveRows(QModelIndex(), int(target.size()), int(items_.size() - 1));
            items_.resize(target.size());
            endRemoveRows();
        }
    }

    // Adds `more` after the last row.
    void append(std::vector<T> more) {
        if (more.empty()) return;
        beginInsertRows(QModelIndex(), int(items_.size()), int(items_.size() + more.size() - 1));
        items_.insert(items_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        endInsertRows();
    }

    // Adds `more` before the first row.
    void prepend(std::vector<T> more) {
        if (more.empty()) return;
        beginInsertRows(QModelIndex(), 0, int(more.size() - 1));
        items_.insert(items_.begin(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        endInsertRows();
    }

    // The first row whose id is `id`, or -1.
    int rowOf(const std::string& id) const {
        const auto found = std::find_if(items_.begin(), items_.end(), [&](const T& item) { return item.id == id; });
        return found == items_.end() ? -1 : static_cast<int>(found - items_.begin());
    }

    // Replaces the record of `row` (told as a change of that row).
    void replace(int row, T item) { change(static_cast<std::size_t>(row), std::move(item)); }

    // Removes every row whose id is `id`.
    void removeID(const std::string& id) {
        removeRowsWhere([&](const T& item) { return item.id == id; });
    }

    void clear() {
        if (items_.empty()) return;
        beginRemoveRows(QModelIndex(), 0, int(items_.size() - 1));
        items_.clear();
        endRemoveRows();
    }

protected:
    // Tells the views that `roles` of every row whose id is `id` changed.
    void changedRolesOf(const std::string& id, const QList<int>& roles) {
        for (std::size_t row = 0; row < items_.size(); ++row) {
            if (items_[row].id != id) continue;
            const QModelIndex at = index(int(row));
            Q_EMIT dataChanged(at, at, roles);
        }
    }

private:
    void change(std::size_t row, T item) {
        if (items_[row] == item) return;
        items_[row] = std::move(item);
        const QModelIndex at = index(int(row));
        Q_EMIT dataChanged(at, at);
    }

    // Removes the rows that `drop` picks, one run of neighbours at a time,
    // from the last run to the first.
    template <class Predicate>
    void removeRowsWhere(Predicate drop) {
        std::size_t end = items_.size();
        while (end > 0) {
            if (!drop(items_[end - 1])) {
                --end;
                continue;
            }
            std::size_t first = end - 1;
            while (first > 0 && drop(items_[first - 1])) --first;
            beginRemoveRows(QModelIndex(), int(first), int(end - 1));
            items_.erase(items_.begin() + first, items_.begin() + end);
            endRemoveRows();
            end = first;
        }
    }

    std::vector<T> items_;
};

}  // namespace qm
