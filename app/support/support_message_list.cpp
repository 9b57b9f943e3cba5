#include "app/support/support_message_list.hpp"

#include <unordered_set>

namespace qm {

SupportMessageList::SupportMessageList(SupportCalendar calendar, std::function<Date()> now, QObject* parent)
    : PimRecordList<SupportMessage>(parent), calendar_(std::move(calendar)), now_(std::move(now)) {
    connect(this, &QAbstractItemModel::rowsInserted, this, &SupportMessageList::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &SupportMessageList::countChanged);
}

bool SupportMessageList::startsNewDay(int row) const {
    if (row < 0 || row >= rowCount()) return true;
    const auto& list = items();
    if (row == 0) return true;
    return calendar_.startsNewDay(list[std::size_t(row)].at, list[std::size_t(row - 1)].at);
}

QString SupportMessageList::dayTitle(int row) const {
    if (!startsNewDay(row)) return {};
    return calendar_.dayTitle(items()[std::size_t(row)].at, now_());
}

QVariant SupportMessageList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SupportMessage& message = items()[std::size_t(index.row())];
    switch (role) {
    case MessageIDRole:
        return QString::fromStdString(message.id);
    case MineRole:
        return message.mine();
    case TextRole:
        return QString::fromStdString(message.text);
    case HasImageRole:
        return message.image;
    case PictureRole:
        return image(message.id);
    case PictureSizeRole:
        return QSizeF(image(message.id).size());
    case DayTitleRole:
        return dayTitle(index.row());
    case TimeRole:
        return calendar_.timeText(message.at);
    default:
        return {};
    }
}

QHash<int, QByteArray> SupportMessageList::roleNames() const {
    return {{MessageIDRole, "messageID"}, {MineRole, "mine"},         {TextRole, "text"}, {HasImageRole, "hasImage"},
            {PictureRole, "picture"}, {PictureSizeRole, "pictureSize"},     {DayTitleRole, "dayTitle"}, {TimeRole, "time"}};
}

std::size_t SupportMessageList::merge(const std::vector<SupportMessage>& page, bool older) {
    std::unordered_set<std::string> shown;
    for (const auto& message : items()) shown.insert(message.id);
    std::vector<SupportMessage> fresh;
    for (const auto& message : page) {
        // A page that repeats an id adds it once.
        if (shown.insert(message.id).second) fresh.push_back(message);
    }
    const std::size_t added = fresh.size();
    if (added == 0) return 0;
    const bool hadRows = rowCount() > 0;
    if (older) {
        prepend(std::move(fresh));
        // The old first row has a neighbour above now: its chip may go.
        if (hadRows) {
            const QModelIndex was = index(int(added));
            Q_EMIT dataChanged(was, was, {DayTitleRole});
        }
    } else {
        append(std::move(fresh));
    }
    return added;
}

void SupportMessageList::addImage(const std::string& id, QImage image) {
    if (images_.contains(id)) return;
    images_.emplace(id, std::move(image));
    changedRolesOf(id, {PictureRole, PictureSizeRole});
}

QImage SupportMessageList::image(const std::string& id) const {
    const auto found = images_.find(id);
    return found == images_.end() ? QImage() : found->second;
}

void SupportMessageList::setCalendar(SupportCalendar calendar) {
    calendar_ = std::move(calendar);
    if (rowCount() > 0) Q_EMIT dataChanged(index(0), index(rowCount() - 1), {DayTitleRole, TimeRole});
}

}  // namespace qm
