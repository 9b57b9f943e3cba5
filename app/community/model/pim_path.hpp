#pragma once

// Request paths of the community API that carry ids from the service.
//
// Every id becomes exactly one percent-encoded path segment (letters, digits,
// "-", "_" and "~" stay; everything else, "/", "?", "#", "%" and "." included,
// is escaped), so no id can add a segment, start a query or step up a level.
// An id that could still name another place once a server decodes it (empty,
// "." or "..") is refused with OstaError::message("Не удалось выполнить
// запрос"): it came from a reply that cannot be used. The photo cache keys
// and the removal after a deleted post use these same encoded paths.

#include <string>
#include <string_view>

namespace qm::PimPath {

// One id as one encoded segment, or the refusal above.
std::string segment(std::string_view id);

std::string postImage(std::string_view postID);     // "posts/<id>/image"
std::string postLike(std::string_view postID);      // "posts/<id>/like"
std::string postDelete(std::string_view postID);    // "posts/<id>/delete"
std::string postComments(std::string_view postID);  // "posts/<id>/comments"
std::string commentDelete(std::string_view commentID);  // "comments/<id>/delete"
std::string avatar(std::string_view avatarID);      // "avatars/<id>"
std::string supportImage(std::string_view messageID);   // "support/images/<id>"

}  // namespace qm::PimPath
