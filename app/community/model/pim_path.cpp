/*
 * Joins fixed text around one id that has gone through segment(), so checking and escaping happen
 * in one place. The builders keep no state and let the refusal thrown there reach their caller, so
 * a path comes out whole or not at all.
 */
#include "app/community/model/pim_path.hpp"

#include "app/community/model/pim_api.hpp"
#include "shared/controlplane/access_api_request_rules.hpp"
#include "platform/core/osta_error.hpp"

namespace qm::PimPath {

std::string segment(std::string_view id) {
    // Servers commonly decode "%2E%2E" back to ".." before routing.
    if (id.empty() || id == "." || id == "..") throw OstaError::message(std::string(PimTexts::requestFailed));
    // Only the exact ids above are refused; "..a" gets through with its dots escaped.
    return AccessAPI::pathSegment(id);
}

// The id "a/b" gives "posts/a%2Fb/image", with no leading slash.
std::string postImage(std::string_view postID) { return "posts/" + segment(postID) + "/image"; }
std::string postLike(std::string_view postID) { return "posts/" + segment(postID) + "/like"; }
std::string postDelete(std::string_view postID) { return "posts/" + segment(postID) + "/delete"; }
std::string postComments(std::string_view postID) { return "posts/" + segment(postID) + "/comments"; }
std::string commentDelete(std::string_view commentID) { return "comments/" + segment(commentID) + "/delete"; }
std::string avatar(std::string_view avatarID) { return "avatars/" + segment(avatarID); }
std::string supportImage(std::string_view messageID) { return "support/images/" + segment(messageID); }

}  // namespace qm::PimPath
