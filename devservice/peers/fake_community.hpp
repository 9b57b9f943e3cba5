#pragma once

// The community routes of the fake control plane (under /v1/access/cats/): a
// small community service with a feed, likes, deletions, hidden authors and
// the user's profile and avatar; publishing with a table of request ids, so
// that a repeated publish gives the same post; photo routes that serve stored
// bytes; complaints ("report"), accepted with {"ok":true} unless the test
// scripts failures first. Used by the community data and model tests, and by
// the support chat and community screens after them.
//
//     qm::test::FakeControlPlane plane;
//     qm::test::FakeCommunity community(plane);
//     community.addPosts(posts);  // FakePost values, in the feed's order
//     community.putPhoto("posts/p1/image", jpegBytes);
//     community.holdNext("posts", gate);  // the next feed answer waits for the gate
//
// The feed ("GET posts") answers pages of `pageSize` posts in the order they
// were added, filtered as the query asks: "q" (in the name, title or
// caption), "mood" ("Все" for all), "liked" and "mine" ("1"), "before" (the
// cursor: the posts after that id); posts of hidden authors and deleted posts
// are left out. "next" is the last post's id when more follow, else "".
//
// The routes are installed for every listener; a test can still route one
// listener differently (a per-listener route wins), or a path for all
// listeners after the community installed it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/route_guard.hpp"

namespace qm::test {

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::string value;
};

// The parts of `body` under the boundary named by `contentType`, or none when
// the body is not a well-formed form (missing delimiters, a part without its
// blank line, a missing close delimiter).
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body);

struct FakeAuthor {
    std::string id = "u2";
    std::string username = "cat_friend";
    std::string displayName = "Друг котиков";
    std::optional<std::string> avatar;
};

struct FakePost {
    std::string id;
    std::string name = "Барсик";
    std::string title;
    std::string caption = "Спит на солнце";
    std::string mood = "Сони";
    std::string asset;
    FakeAuthor author;
    std::int64_t likeCount = 0;
    bool liked = false;
    std::int64_t commentCount = 0;
    bool mine = false;
};

// One message of the support thread. The thread answers GET "support" with
// the latest `supportPageSize` messages (no query), the page just before an
// id ("before", `more` when older ones remain) or the messages after an id
// ("after", at most a page, `more` when newer ones remain); POST "support"
// appends the user's message (a repeated request id gives the first answer
// again; an "image" in Base64 is served at "support/images/<id>"), POST
// "support/read" marks the thread read up to an id, and GET "support/unread"
// counts the support messages after the last read one, with the id of the
// latest support message (null while the thread is empty).
struct FakeSupportMessage {
    std::string id;
    std::string sender = "support";
    std::string name = "Поддержка";
    std::string text;
    bool image = false;
    std::string at = "2026-05-28T20:26:40Z";
};

// One comment of a post. GET "posts/<id>/comments" answers {"comments": the
// post's comments in the order added}; POST "posts/<id>/comments" with
// {"text"} adds the user's own comment (ids "c-1", "c-2", ...) and answers it;
// POST "comments/<id>/delete" removes the comment and answers {"ok":true}.
// Ids are routed as the client sends them: one percent-encoded segment.
struct FakeComment {
    std::string id;
    std::string text = "Мур";
    FakeAuthor author;
    bool mine = false;
    std::string at = "2026-05-28T20:26:40Z";
};

struct FakeProfile {
    std::string username = "me";
    std::string displayName = "Я";
    std::string bio;
    std::optional<std::string> avatar;
    std::optional<std::string> accountEmail;
};

class FakeCommunity {
public:
    static constexpr std::string_view base = "/v1/access/cats/";

    explicit FakeCommunity(FakeControlPlane& plane);
    // Its routes answer as unrouted from here on.
    ~FakeCommunity();

    // Adds posts after those already there (the feed's order).
    void addPosts(const std::vector<FakePost>& posts);
    // The feed's page size (50 unless set).
    void setPageSize(std::size_t size);
    // The categories the feed answers carry (none: the key is left out).
    void setCategories(std::optional<std::vector<std::string>> categories);
    void setProfile(FakeProfile profile);

    // The post as the service holds it now (none when deleted or unknown).
    std::optional<FakePost> post(const std::string& id) const;
    FakeProfile profile() const;
    std::vector<std::string> blockedIDs() const;
    // The body of the last avatar upload.
    std::string lastAvatarUpload() const;
    // The bodies of the profile saves (POST "profile") accepted so far, as sent.
    std::vector<std::string> profileSaves() const;

    // The next request to `path` (relative to the base) is answered only once
    // `gate` opens; several held requests keep their order of arrival.
    void holdNext(const std::string& path, std::shared_ptr<Gate> gate);
    // The next request to `path` gets `reply` instead of the service's answer
    // (and changes nothing).
    void failNext(const std::string& path, FakeReply reply);

    // Serves `bytes` as the photo at `path` (relative to the base, already
    // percent-encoded as the client sends it).
    void putPhoto(const std::string& path, std::string bytes);

    // Adds messages at the end of the support thread.
    void addSupportMessages(const std::vector<FakeSupportMessage>& messages);
    std::vector<FakeSupportMessage> supportMessages() const;
    void setSupportPageSize(std::size_t size);
    // The bodies of the messages sent to support, as sent (repeats included).
    std::vector<std::string> supportSends() const;
    // The ids of the read markers, in order.
    std::vector<std::string> supportReads() const;
    // GET "support/unread" answers `body` instead of the thread's count
    // (none: the count again); scripted failures and holds still apply.
    void setSupportUnreadAnswer(std::optional<std::string> body);
    // After each new message of the user, support answers `text` once
    // `delaySeconds` have passed (seen by the requests after that time).
    void setSupportAutoReply(std::string text, double delaySeconds);

    // Publishes accepted so far, and the distinct posts they made.
    std::size_t publishes() const;
    std::size_t postsCreated() const;

    // The next `count` publishes are committed (a new request id makes its
    // post), and then the connection closes before the answer: the client
    // cannot know whether its post exists.
    void commitThenDropPublishes(std::size_t count);
    // The bodies of every publish that reached the service, parsed.
    std::vector<std::vector<FormPart>> publishForms() const;

    // Adds comments after those the post already has.
    void addComments(const std::string& postID, const std::vector<FakeComment>& comments);
    std::vector<FakeComment> comments(const std::string& postID) const;
    // The bodies of the comments sent, as sent.
    std::vector<std::string> commentSends() const;

    // The complaints accepted so far: their bodies exactly as sent.
    std::vector<std::string> reports() const;
    // The next complaints get these replies, in order (a refusal, a dropped
    // connection, a stall), and are not accepted; later ones are again.
    void failNextReports(std::vector<FakeReply> replies);

private:
    struct Stored {
        FakePost post;
        bool deleted = false;
    };

    // Routes `path` (relative to the base) to `answer`, through the held and
    // failed replies.
    void serve(const std::string& path, std::function<FakeReply(const ReceivedRequest&)> answer);
    FakeReply posts(const ReceivedRequest& request);
    FakeReply feed(const ReceivedRequest& request);
    FakeReply publish(const ReceivedRequest& request);
    FakeReply report(const ReceivedRequest& request);
    FakeReply like(const std::string& id, const ReceivedRequest& request);
    FakeReply remove(const std::string& id);
    FakeReply profileAnswer(const ReceivedRequest& request);
    FakeReply profileSave(const ReceivedRequest& request);
    FakeReply avatar(const ReceivedRequest& request);
    FakeReply avatarDelete(const ReceivedRequest& request);
    FakeReply block(const ReceivedRequest& request);
    FakeReply commentsOf(const std::string& postID, const ReceivedRequest& request);
    FakeReply commentDelete(const std::string& commentID, const ReceivedRequest& request);
    // Serves the comment routes of `postID` (once per post).
    void serveComments(const std::string& postID);
    // `answer`'s reply to a request for `path`, through the held and failed replies.
    FakeReply answerThrough(const std::string& path, const ReceivedRequest& request,
                            const std::function<FakeReply(const ReceivedRequest&)>& answer);
    FakeReply support(const ReceivedRequest& request);
    FakeReply supportRead(const ReceivedRequest& request);
    FakeReply supportUnread(const ReceivedRequest& request);
    // Moves the automatic replies that fell due into the thread (mutex_ held).
    void deliverDueReplies();
    std::string nextSupportID();
    std::string profileJSON() const;
    Stored* find(const std::string& id);

    FakeControlPlane& plane_;
    RouteGuard guard_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> postsByRequestID_;  // request id -> post JSON
    std::size_t publishes_ = 0;
    std::size_t dropPublishes_ = 0;
    std::vector<std::vector<FormPart>> publishForms_;
    std::map<std::string, std::vector<FakeComment>> comments_;  // post id -> its comments
    std::vector<std::string> commentSends_;
    std::size_t commentNumber_ = 0;
    std::set<std::string> commentRoutes_;  // posts whose comment routes are served
    std::vector<std::string> reports_;
    std::deque<FakeReply> reportFailures_;
    std::vector<Stored> posts_;
    std::size_t pageSize_ = 50;
    std::optional<std::vector<std::string>> categories_;
    FakeProfile profile_;
    std::vector<FakeAuthor> blocked_;
    std::string lastAvatarUpload_;
    std::vector<std::string> profileSaves_;
    std::size_t avatarUploads_ = 0;
    std::map<std::string, std::vector<std::shared_ptr<Gate>>> held_;
    std::map<std::string, std::vector<FakeReply>> failing_;
    std::vector<FakeSupportMessage> support_;
    std::size_t supportPageSize_ = 20;
    std::vector<std::string> supportSends_;
    std::vector<std::string> supportReads_;
    std::string supportReadUpTo_;
    std::map<std::string, std::string> supportByRequestID_;  // request id -> answer body
    std::size_t supportNumber_ = 0;
    std::optional<std::string> autoReplyText_;
    std::optional<std::string> unreadAnswer_;
    double autoReplyDelay_ = 0;
    struct DueReply {
        std::chrono::steady_clock::time_point due;
        std::string text;
    };
    std::vector<DueReply> dueReplies_;
};

}  // namespace qm::test
