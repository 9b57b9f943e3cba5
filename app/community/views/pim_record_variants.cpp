/*
 * Converts community records to the Qt values that views read, and turns values handed back by a
 * view into records again. The conversions back return none when the value does not carry a usable
 * record.
 */
#include "app/community/views/pim_record_variants.hpp"

namespace qm {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

}  // namespace

QDateTime dateTimeOf(const Date& date) {
    // Seconds become whole milliseconds, and the cast drops the rest: 1.2345 s gives 1234 ms.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.unixSeconds() * 1000.0), Qt::UTC);
}

QVariantMap authorMap(const PimAuthor& author) {
    return {{QStringLiteral("id"), text(author.id)},
            {QStringLiteral("username"), text(author.username)},
            {QStringLiteral("displayName"), text(author.displayName)},
            {QStringLiteral("avatar"), text(author.avatar.value_or(""))}};
}

std::optional<PimAuthor> authorFromVariant(const QVariant& value) {
    // A value that is not a map converts to an empty one, so it fails the id check below.
    const QVariantMap map = value.toMap();
    const QString id = map.value(QStringLiteral("id")).toString();
    if (id.isEmpty()) return std::nullopt;
    PimAuthor author;
    author.id = id.toStdString();
    author.username = map.value(QStringLiteral("username")).toString().toStdString();
    author.displayName = map.value(QStringLiteral("displayName")).toString().toStdString();
    const QString avatar = map.value(QStringLiteral("avatar")).toString();
    // The map writes a missing avatar as an empty string, so empty is read back as none.
    if (!avatar.isEmpty()) author.avatar = avatar.toStdString();
    return author;
}

QVariantMap profileMap(const PimProfile& profile) {
    return {{QStringLiteral("username"), text(profile.username)},
            {QStringLiteral("displayName"), text(profile.displayName)},
            {QStringLiteral("bio"), text(profile.bio)},
            {QStringLiteral("avatar"), text(profile.avatar.value_or(""))}};
}

std::optional<CommunityPost> postFromVariant(const QVariant& value) {
    // The exact type is checked first because value() would otherwise yield a default-constructed
    // post for an unrelated type.
    if (value.metaType() != QMetaType::fromType<CommunityPost>()) return std::nullopt;
    return value.value<CommunityPost>();
}

}  // namespace qm
