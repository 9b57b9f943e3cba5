#pragma once

// The records the community API answers with (under "v1/access/cats/"): a
// post, its author and comments, the user's community profile, a feed page,
// a comment list, the profile answer and the plain acknowledgement.
//
// Decoding is strict (json_codec.hpp): a required key must be present, not
// null and of its JSON type; an optional one may be absent or null; unknown
// keys are ignored; dates go through the community date rule (PimAPI::coder).
// PimAuthor, PimProfile, CommunityPost and CommunityComment also encode, in
// field order, leaving absent optionals out.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"

namespace qm {

struct PimAuthor {
    std::string id;
    std::string username;
    std::string displayName;
    std::optional<std::string> avatar;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &PimAuthor::id), json::field("username", &PimAuthor::username),
                          json::field("displayName", &PimAuthor::displayName),
                          json::field("avatar", &PimAuthor::avatar)};
    }
    bool operator==(const PimAuthor&) const = default;
};

// The empty profile stands for one not loaded yet.
struct PimProfile {
    std::string username;
    std::string displayName;
    std::string bio;
    std::optional<std::string> avatar;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("username", &PimProfile::username),
                          json::field("displayName", &PimProfile::displayName), json::field("bio", &PimProfile::bio),
                          json::field("avatar", &PimProfile::avatar)};
    }
    bool operator==(const PimProfile&) const = default;
};

struct CommunityComment {
    std::string id;
    std::string postID;
    std::string text;
    Date createdAt;
    PimAuthor author;
    bool mine = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &CommunityComment::id), json::field("postID", &CommunityComment::postID),
                          json::field("text", &CommunityComment::text),
                          json::field("createdAt", &CommunityComment::createdAt),
                          json::field("author", &CommunityComment::author), json::field("mine", &CommunityComment::mine)};
    }
    bool operator==(const CommunityComment&) const = default;
};

struct CommunityPost {
    std::string id;
    std::string name;
    std::string title;
    std::string caption;
    std::string mood;
    // A picture among the app's resources shown instead of a download; empty
    // for photos on the service.
    std::string asset;
    Date createdAt;
    PimAuthor author;
    std::int64_t likeCount = 0;
    bool liked = false;
    std::int64_t commentCount = 0;
    bool mine = false;
    std::optional<std::vector<CommunityComment>> commentPreview;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &CommunityPost::id),
                          json::field("name", &CommunityPost::name),
                          json::field("title", &CommunityPost::title),
                          json::field("caption", &CommunityPost::caption),
                          json::field("mood", &CommunityPost::mood),
                          json::field("asset", &CommunityPost::asset),
                          json::field("createdAt", &CommunityPost::createdAt),
                          json::field("author", &CommunityPost::author),
                          json::field("likeCount", &CommunityPost::likeCount),
                          json::field("liked", &CommunityPost::liked),
                          json::field("commentCount", &CommunityPost::commentCount),
                          json::field("mine", &CommunityPost::mine),
                          json::field("commentPreview", &CommunityPost::commentPreview)};
    }
    bool operator==(const CommunityPost&) const = default;
};

struct PimFeedResponse {
    std::vector<CommunityPost> posts;
    // The paging cursor, sent back as the query value "before".
    std::string next;
    std::optional<std::vector<std::string>> categories;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("posts", &PimFeedResponse::posts), json::field("next", &PimFeedResponse::next),
                          json::field("categories", &PimFeedResponse::categories)};
    }
};

struct PimCommentsResponse {
    std::vector<CommunityComment> comments;

    static constexpr auto jsonFields() { return std::tuple{json::field("comments", &PimCommentsResponse::comments)}; }
};

struct PimProfileResponse {
    PimProfile profile;
    std::vector<PimAuthor> blocked;
    std::optional<std::string> accountEmail;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("profile", &PimProfileResponse::profile),
                          json::field("blocked", &PimProfileResponse::blocked),
                          json::field("accountEmail", &PimProfileResponse::accountEmail)};
    }
};

struct PimOK {
    bool ok = false;

    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &PimOK::ok)}; }
};

}  // namespace qm
