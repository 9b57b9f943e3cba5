#pragma once

// What the community part of the development service keeps: posts with their
// photos, comments, likes, profiles and avatars, hidden authors and reports.
// Seeded at start-up with posts in Russian by a few authors (and the
// editors), with photos drawn then. Records go out in the community's JSON
// form (app/community/model/community_records.hpp), as the account that
// asks sees them (its likes, its own posts and comments).
//
// Every member may be called from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"

namespace qm::devservice {

class CommunityStore {
public:
    struct Profile {
        std::string username;
        std::string displayName;
        std::string bio;
        std::optional<std::string> avatar;
    };

    struct Post {
        std::string id;
        std::string name;
        std::string title;
        std::string caption;
        std::string mood;
        Date createdAt;
        std::string authorID;
        std::string photo;  // JPEG bytes
        std::int64_t crowdLikes = 0;  // likes of people the service does not know
        std::set<std::string> likedBy;
        std::string requestID;  // of the publish that made it
    };

    struct Comment {
        std::string id;
        std::string postID;
        std::string text;
        Date createdAt;
        std::string authorID;
    };

    struct Page {
        std::vector<json::Json> posts;
        std::string next;
    };

    // The mood names in the feed's order; "Другие" is the catch-all.
    static const std::vector<std::string>& categories();
    static constexpr std::size_t pageSize = 12;

    // Seeds posts, comments, authors and avatars (drawing the photos), dated
    // back from `now`.
    explicit CommunityStore(Date now);

    // Every account has a profile from its first use; `suggested` names it
    // (a user name and display name) then.
    void ensureProfile(const std::string& accountID, const Profile& suggested);
    Profile profile(const std::string& accountID) const;
    // Changes the profile; the error text for the user when refused.
    std::optional<std::string> updateProfile(const std::string& accountID, Profile profile);
    // Stores a new avatar (JPEG bytes) and returns its id; none removes it.
    Profile setAvatar(const std::string& accountID, std::optional<std::string> jpeg);
    std::optional<std::string> avatar(const std::string& avatarID) const;
    json::Json author(const std::string& accountID) const;

    // One page of the feed for `viewer`: `mood` "Все" or empty for all, `query`
    // in the name, title or caption, only liked or only own posts, after the
    // post `before` (the cursor of the previous page).
    struct Filter {
        std::string query;
        std::string mood;
        bool liked = false;
        bool mine = false;
        std::string before;
    };
    Page feed(const std::string& viewer, const Filter& filter) const;

    std::optional<json::Json> post(const std::string& viewer, const std::string& postID) const;
    std::optional<std::string> photo(const std::string& postID) const;
    // A new post, or the one made by the same request id before.
    json::Json publish(const std::string& viewer, Post post, Date now);
    // The post after the change; none when there is no such post.
    std::optional<json::Json> like(const std::string& viewer, const std::string& postID, bool liked);
    // Deletes the viewer's own post: "not found", "not yours" or done.
    enum class Removal { done, notFound, notYours };
    Removal deletePost(const std::string& viewer, const std::string& postID);

    std::optional<std::vector<json::Json>> comments(const std::string& viewer, const std::string& postID) const;
    std::optional<json::Json> addComment(const std::string& viewer, const std::string& postID, std::string text,
                                         Date now);
    Removal deleteComment(const std::string& viewer, const std::string& commentID);

    void setBlocked(const std::string& viewer, const std::string& authorID, bool blocked);
    std::vector<json::Json> blocked(const std::string& viewer) const;
    void report(const std::string& viewer, const std::string& postID, const std::string& commentID,
                const std::string& reason);

    // Drops everything of a deleted account.
    void forget(const std::string& accountID);

    std::size_t postCount() const;

private:
    json::Json postJson(const std::string& viewer, const Post& post) const;    // under mutex_
    json::Json commentJson(const std::string& viewer, const Comment& comment) const;  // under mutex_
    json::Json authorJson(const std::string& accountID) const;                 // under mutex_
    bool visible(const std::string& viewer, const Post& post) const;           // under mutex_

    mutable std::mutex mutex_;
    std::vector<Post> posts_;  // newest first
    std::vector<Comment> comments_;
    std::map<std::string, Profile> profiles_;  // by account (or seeded author) id
    std::map<std::string, std::string> avatars_;  // avatar id -> JPEG bytes
    std::map<std::string, std::set<std::string>> blocked_;  // viewer -> authors
    std::uint64_t nextPost_ = 1;
    std::uint64_t nextComment_ = 1;
    std::uint64_t nextAvatar_ = 1;
    std::size_t reports_ = 0;
};

}  // namespace qm::devservice
