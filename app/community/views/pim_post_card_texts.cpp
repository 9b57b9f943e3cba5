/*
 * Composes the Russian wording of a post card from plain values, keeping no state between calls.
 * Ages are cut down to whole units and pass through one helper that picks the noun form, while
 * captions and comment previews share one rich-text builder that escapes its input.
 */
#include "app/community/views/pim_post_card_texts.hpp"

#include <QLocale>

namespace qm {

namespace {

// The action is an ASCII key for code to compare, while the text is shown to the user and is read
// as UTF-8.
QVariantMap entry(const char* action, const char* text, bool destructive) {
    return {{QStringLiteral("action"), QString::fromLatin1(action)},
            {QStringLiteral("text"), QString::fromUtf8(text)},
            {QStringLiteral("destructive"), destructive}};
}

// The Russian form of a count: one (1, 21), few (2-4, 22-24) or many.
const char* plural(qint64 n, const char* one, const char* few, const char* many) {
    const qint64 tens = n % 100;
    const qint64 units = n % 10;
    // The teens must be tested before the last digit: 12 and 111 take the many form, though they
    // end in 2 and 1, while 22 takes few and 21 takes one.
    if (tens >= 11 && tens <= 14) return many;
    if (units == 1) return one;
    if (units >= 2 && units <= 4) return few;
    return many;
}

QString ago(qint64 n, const char* one, const char* few, const char* many) {
    return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(plural(n, one, few, many)) +
           QStringLiteral(" назад");
}

}  // namespace

QVariantList PimPostCardTexts::menuEntries(bool mine, const QString& authorID) {
    if (mine) return {entry("delete", "Удалить публикацию", true)};
    QVariantList entries{entry("report", "Пожаловаться", false)};
    if (authorID != editorialID) entries.append(entry("hide", "Скрыть этого автора", false));
    return entries;
}

QString PimPostCardTexts::menuLabel(const QString& name) { return QStringLiteral("Действия с публикацией ") + name; }

QString PimPostCardTexts::photoLabel(const QString& name) { return QStringLiteral("Фото: ") + name; }

QString PimPostCardTexts::heartLabel(const QString& name, bool liked) {
    return liked ? QStringLiteral("Убрать ") + name + QStringLiteral(" из любимых")
                 : QStringLiteral("Добавить ") + name + QStringLiteral(" в любимые");
}

QString PimPostCardTexts::commentsLabel(const QString& name) { return QStringLiteral("Комментарии: ") + name; }

QString PimPostCardTexts::addCommentLabel(const QString& name) {
    return QStringLiteral("Добавить комментарий: ") + name;
}

QString PimPostCardTexts::previewLabel(const QString& text) { return QStringLiteral("Комментарий: ") + text; }

QString PimPostCardTexts::allComments(qint64 count) {
    return QStringLiteral("Посмотреть все комментарии (") + QString::number(count) + QLatin1Char(')');
}

QString PimPostCardTexts::captionText(const QString& username, const QString& caption) {
    // Both parts are escaped so that markup typed by a user shows as text. The gap is a
    // non-breaking space plus a plain one, because rich text folds a run of plain spaces into one.
    return QStringLiteral("<b>") + username.toHtmlEscaped() + QStringLiteral("</b>&nbsp; ") + caption.toHtmlEscaped();
}

QString PimPostCardTexts::previewText(const QVariantMap& comment) {
    const QVariantMap author = comment.value(QStringLiteral("author")).toMap();
    QString name = author.value(QStringLiteral("username")).toString();
    // A missing author or user name also reads as empty, so it falls back the same way.
    if (name.isEmpty()) name = author.value(QStringLiteral("displayName")).toString();
    return captionText(name, comment.value(QStringLiteral("text")).toString());
}

QString PimPostCardTexts::age(const QDateTime& at, const QDateTime& now) {
    // A time ahead of `now`, as when clocks differ, counts as zero and reads as just now.
    const qint64 seconds = std::max<qint64>(0, at.secsTo(now));
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (minutes < 1) return QStringLiteral("только что");
    if (hours < 1) return ago(minutes, "минуту", "минуты", "минут");
    if (days < 1) return ago(hours, "час", "часа", "часов");
    if (days < 7) return ago(days, "день", "дня", "дней");
    if (days < 365) {
        const qint64 weeks = days / 7;
        // Weeks run up to day 34, which gives 4; day 35 would be week 5 and becomes 35 / 30 = 1
        // month. Day 364 gives 12 months, so the month count is never zero here.
        return weeks < 5 ? ago(weeks, "неделю", "недели", "недель") : ago(days / 30, "месяц", "месяца", "месяцев");
    }
    // The date is taken in local time, so near midnight it can differ from the UTC one.
    return QLocale(QLocale::Russian, QLocale::Russia).toString(at.toLocalTime().date(), QStringLiteral("d MMMM yyyy"));
}

}  // namespace qm
