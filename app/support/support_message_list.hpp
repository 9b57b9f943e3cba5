// The support conversation as list rows for the chat view.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QHash>
#include <QImage>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/community/views/pim_record_list.hpp"
#include "app/support/support_calendar.hpp"
#include "app/support/support_records.hpp"
#include "platform/core/date.hpp"

namespace qm {

// One row per message, top to bottom. Rows come and go by inserts (newer
// messages at the end, older pages at the start), never by a reset, so the
// view keeps its place. Roles: "messageID", "mine" (the sender is exactly
// "user"), "text", "hasImage", "picture" (the decoded attachment, a null
// image until it is loaded), "pictureSize" (its size in pixels), "dayTitle" (the chip above the row, empty when
// the row continues its neighbour's day) and "time".
class SupportMessageList : public PimRecordList<SupportMessage> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The support chat owns its messages.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        MessageIDRole = Qt::UserRole + 1,
        MineRole,
        TextRole,
        HasImageRole,
        PictureRole,
        PictureSizeRole,
        DayTitleRole,
        TimeRole,
    };

    // `now` gives the wall clock for "Сегодня" and "Вчера".
    SupportMessageList(SupportCalendar calendar, std::function<Date()> now, QObject* parent = nullptr);

    int count() const { return rowCount(); }
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Whether a day chip goes above row `row`.
    bool startsNewDay(int row) const;
    QString dayTitle(int row) const;

    // Adds the messages whose ids are not shown yet, in their order, at the
    // start (`older`) or at the end; returns how many were added.
    std::size_t merge(const std::vector<SupportMessage>& page, bool older);

    // The decoded attachments by message id; entries are only added.
    const std::map<std::string, QImage>& images() const noexcept { return images_; }
    void addImage(const std::string& id, QImage image);
    QImage image(const std::string& id) const;

    void setCalendar(SupportCalendar calendar);
    const SupportCalendar& calendar() const noexcept { return calendar_; }
    void setClock(std::function<Date()> now) { now_ = std::move(now); }

Q_SIGNALS:
    void countChanged();

private:
    SupportCalendar calendar_;
    std::function<Date()> now_;
    std::map<std::string, QImage> images_;
};

}  // namespace qm
