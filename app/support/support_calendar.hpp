#pragma once

// The dates of support messages as the chat shows them: the day chip above
// the first message of each calendar day ("Сегодня", "Вчера", "5 марта")
// and the time under each message ("09:05"), in one time zone.

#include <optional>
#include <string_view>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include "platform/core/date.hpp"

namespace qm {

class SupportCalendar {
public:
    // `zone` is the user's; the chat passes the system's.
    explicit SupportCalendar(QTimeZone zone = QTimeZone::systemTimeZone()) : zone_(std::move(zone)) {}

    const QTimeZone& zone() const noexcept { return zone_; }

    // A message's `at`: ISO 8601 with fractional seconds, or without; none
    // for anything else.
    static std::optional<Date> parse(std::string_view at);
    // The instant in the calendar's zone.
    QDateTime local(Date date) const;

    // Whether a day chip goes above a message dated `at` whose neighbour
    // above is dated `previous` (none: it is the first): true for the first,
    // when either date does not parse, and when the two fall on different
    // days.
    bool startsNewDay(std::string_view at, std::optional<std::string_view> previous) const;
    // "Сегодня", "Вчера" (relative to `now`), else "d MMMM" in Russian
    // ("5 марта"); empty when `at` does not parse.
    QString dayTitle(std::string_view at, Date now) const;
    // "HH:mm"; empty when `at` does not parse.
    QString timeText(std::string_view at) const;

private:
    QTimeZone zone_;
};

}  // namespace qm
