// What a post card of the feed says: its menu by the post's owner, the
// accessibility labels built from the cat's name, the caption and comment
// lines, the count of comments and the post's age.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace qm {

// Stateless: every card of the feed reads the same one.
class PimPostCardTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString addCommentPrompt READ addCommentPrompt CONSTANT)

public:
    // The author whose posts cannot be hidden.
    static inline const QString editorialID = QStringLiteral("editorial");

    using QObject::QObject;

    static QString addCommentPrompt() { return QStringLiteral("Добавить комментарий…"); }

    // The post menu's entries, maps of "action" ("delete", "report" or
    // "hide"), "text" and "destructive": an own post offers only its
    // deletion; any other "Пожаловаться", and "Скрыть этого автора" unless
    // the editors posted it.
    Q_INVOKABLE static QVariantList menuEntries(bool mine, const QString& authorID);

    Q_INVOKABLE static QString menuLabel(const QString& name);
    Q_INVOKABLE static QString photoLabel(const QString& name);
    Q_INVOKABLE static QString heartLabel(const QString& name, bool liked);
    Q_INVOKABLE static QString commentsLabel(const QString& name);
    Q_INVOKABLE static QString addCommentLabel(const QString& name);
    Q_INVOKABLE static QString previewLabel(const QString& text);
    // "Посмотреть все комментарии (N)".
    Q_INVOKABLE static QString allComments(qint64 count);
    // Rich text: the user name in bold, two spaces, the caption (both escaped).
    Q_INVOKABLE static QString captionText(const QString& username, const QString& caption);
    // Rich text of a preview comment: its author's user name (the display
    // name when that is empty) in bold, two spaces, the text.
    Q_INVOKABLE static QString previewText(const QVariantMap& comment);
    // How long ago `at` was, as of `now`: "только что", "5 минут назад",
    // "2 часа назад", "3 дня назад", "4 недели назад"; later than a year
    // the date itself.
    Q_INVOKABLE static QString age(const QDateTime& at, const QDateTime& now);
};

}  // namespace qm
