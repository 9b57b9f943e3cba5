#include "app/support/support_calendar.hpp"

#include <cmath>

#include <QLocale>

namespace qm {

std::optional<Date> SupportCalendar::parse(std::string_view at) {
    if (auto withFraction = iso8601::parse(at, iso8601::Fraction::required)) return withFraction;
    return iso8601::parse(at, iso8601::Fraction::forbidden);
}

QDateTime SupportCalendar::local(Date date) const {
    const auto milliseconds = static_cast<qint64>(std::floor(date.unixSeconds() * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(milliseconds, zone_);
}

bool SupportCalendar::startsNewDay(std::string_view at, std::optional<std::string_view> previous) const {
    if (!previous) return true;
    const auto date = parse(at);
    const auto before = parse(*previous);
    if (!date || !before) return true;
    return local(*date).date() != local(*before).date();
}

QString SupportCalendar::dayTitle(std::string_view at, Date now) const {
    const auto date = parse(at);
    if (!date) return {};
    const QDate day = local(*date).date();
    const QDate today = local(now).date();
    if (day == today) return QStringLiteral("Сегодня");
    if (day == today.addDays(-1)) return QStringLiteral("Вчера");
    // Qt's "MMMM" is the month's name as a date uses it: "5 марта".
    return QLocale(QLocale::Russian, QLocale::Russia).toString(day, QStringLiteral("d MMMM"));
}

QString SupportCalendar::timeText(std::string_view at) const {
    const auto date = parse(at);
    if (!date) return {};
    return QLocale(QLocale::Russian, QLocale::Russia).toString(local(*date).time(), QStringLiteral("HH:mm"));
}

}  // namespace qm
