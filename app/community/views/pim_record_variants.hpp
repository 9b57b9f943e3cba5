// Community records as the views see them (maps, dates, opaque values), and
// back again when a view hands one to the community model.
#pragma once

#include <optional>

#include <QDateTime>
#include <QMetaType>
#include <QVariant>
#include <QVariantMap>

#include "app/community/model/community_records.hpp"
#include "platform/core/date.hpp"

Q_DECLARE_METATYPE(qm::CommunityPost)

namespace qm {

QDateTime dateTimeOf(const Date& date);

// The map a view reads for an author: id, username, displayName and avatar
// (empty when the author has none).
QVariantMap authorMap(const PimAuthor& author);
// The author of such a map; none when it carries no id.
std::optional<PimAuthor> authorFromVariant(const QVariant& value);
// The map of a profile: username, displayName, bio and avatar (empty when none).
QVariantMap profileMap(const PimProfile& profile);
// The post a view hands back (a list's "post" role), or none.
std::optional<CommunityPost> postFromVariant(const QVariant& value);

}  // namespace qm
