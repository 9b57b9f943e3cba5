/*
 * Serves the community part of the development control plane: posts with photos, likes, comments,
 * profiles, avatars, blocks and reports. Handlers first turn the bearer token into an account
 * through viewer, which also makes sure the store has a profile for it. They then check the
 * request and leave the data itself to the store, whose empty results become 404 answers. As the
 * handlers capture this object, it must outlive their use by the plane.
 */
#include "devservice/routes/community_routes.hpp"

#include "devservice/peers/fake_community.hpp"

namespace qm::devservice {
namespace {

// Kept as one std::string so that route paths can be built with +. The names are appended
// directly, so the base has to end with a slash.
const std::string& basePath() {
    static const std::string path(CommunityRoutes::base);
    return path;
}

// The path after `prefix`, split at "/": {"p12", "like"}.
std::vector<std::string> segmentsAfter(const ReceivedRequest& request, std::string_view prefix) {
    std::vector<std::string> segments;
    std::string rest = request.path().substr(prefix.size());
    std::size_t start = 0;
    // The comparison includes the end, so a closing slash yields an empty last segment: "p12/"
    // gives {"p12", ""}. An empty rest gives one empty segment, so the result is never an empty
    // list.
    while (start <= rest.size()) {
        const auto slash = rest.find('/', start);
        const auto end = slash == std::string::npos ? rest.size() : slash;
        segments.push_back(rest.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

FakeReply ok() { return reply::json({{"ok", true}}); }

// Turns the store's verdict into a reply for posts and comments alike; the caller supplies the 404
// text, as only that differs between them.
FakeReply removal(CommunityStore::Removal result, std::string_view notFound) {
    switch (result) {
        case CommunityStore::Removal::done:
            return ok();
        case CommunityStore::Removal::notFound:
            return reply::failure(404, notFound);
        case CommunityStore::Removal::notYours:
            return reply::failure(403, "Удалить можно только своё");
    }
    return reply::badRequest();
}

json::Json profileJson(const CommunityStore::Profile& profile) {
    json::Json out{{"username", profile.username}, {"displayName", profile.displayName}, {"bio", profile.bio}};
    // A profile without an avatar has no "avatar" member at all, rather than a null one.
    if (profile.avatar) out["avatar"] = *profile.avatar;
    return out;
}

// A JPEG starts with its SOI marker.
bool looksLikeJpeg(const std::string& bytes) {
    // The casts matter where char is signed: there the byte 0xFF reads as -1 and would never equal
    // 255. The size test comes first, so the indexing stays within the string.
    return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// The limit for post photos and avatars alike, in bytes.
constexpr std::size_t maximumPhotoBytes = 8'000'000;

}  // namespace

// Fixed paths use route; paths that continue with an id use routeUnder, and their handlers take
// the rest of the path apart themselves.
void CommunityRoutes::install(test::FakeControlPlane& plane) {
    plane.route(basePath() + "posts", [this](const ReceivedRequest& r) { return posts(r); });
    plane.routeUnder(basePath() + "posts/", [this](const ReceivedRequest& r) { return onePost(r); });
    plane.routeUnder(basePath() + "comments/", [this](const ReceivedRequest& r) { return comment(r); });
    plane.route(basePath() + "profile", [this](const ReceivedRequest& r) { return profile(r); });
    plane.route(basePath() + "profile/avatar", [this](const ReceivedRequest& r) { return avatarUpload(r, false); });
    plane.route(basePath() + "profile/avatar/delete",
                [this](const ReceivedRequest& r) { return avatarUpload(r, true); });
    plane.routeUnder(basePath() + "avatars/", [this](const ReceivedRequest& r) { return avatar(r); });
    plane.route(basePath() + "block", [this](const ReceivedRequest& r) { return block(r); });
    plane.route(basePath() + "report", [this](const ReceivedRequest& r) { return report(r); });
}

// Returns the account id behind the bearer token, or nothing for a missing or unknown token. It
// also passes the store a suggested profile, so call it before any store method that works on the
// account.
std::optional<std::string> CommunityRoutes::viewer(const ReceivedRequest& request) {
    const auto token = bearerToken(request);
    const auto account = token ? context_.accounts.accountOf(*token) : std::nullopt;
    if (!account) return std::nullopt;
    CommunityStore::Profile suggested;
    switch (account->kind) {
        case Account::Kind::guest:
            // The first character of the account id is dropped: an id such as "a12" would give
            // "guest12".
            suggested = {"guest" + account->id.substr(1), "Гость", "", std::nullopt};
            break;
        case Account::Kind::review:
            suggested = {"review", "Проверка", "", std::nullopt};
            break;
        case Account::Kind::email: {
            std::string name;
            // Builds a username from the part before the "@": capitals become lower case, and
            // anything but Latin letters, digits, "_" and "." is left out. "Tom+Cat.9" becomes
            // "tomcat.9".
            for (char c : account->email.substr(0, account->email.find('@'))) {
                const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_' || lower == '.') {
                    name.push_back(lower);
                }
            }
            // A short remainder is replaced: "J+" leaves only "j", so the name is made from the
            // account id instead.
            if (name.size() < 3) name = "user" + account->id.substr(1);
            // Only ASCII is left by now, so cutting at 32 bytes cannot split a character.
            suggested = {name.substr(0, 32), "Котолюб", "", std::nullopt};
            break;
        }
    }
    store_.ensureProfile(account->id, suggested);
    return account->id;
}

// GET returns a page of the feed with the list of categories; POST publishes a post from a
// multipart form.
FakeReply CommunityRoutes::posts(const ReceivedRequest& request) {
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    if (request.method == "GET") {
        const auto query = queryItems(request);
        // A missing query item reads as empty text, which leaves the two switches off. They turn
        // on for exactly "1"; "true" does not count.
        const auto item = [&](const char* name) {
            const auto found = query.find(name);
            return found == query.end() ? std::string() : found->second;
        };
        CommunityStore::Filter filter{item("q"), item("mood"), item("liked") == "1", item("mine") == "1",
                                      item("before")};
        auto page = store_.feed(*account, filter);
        json::Json categories = json::Json::array();
        for (const auto& name : CommunityStore::categories()) categories.push_back(name);
        return reply::json({{"posts", page.posts}, {"next", page.next}, {"categories", categories}});
    }
    if (request.method != "POST") return reply::wrongMethod();
    const auto form = test::parseMultipart(request.header("Content-Type").value_or(""), request.body);
    if (!form) return reply::failure(400, "Некорректная форма");
    CommunityStore::Post post;
    bool hasImage = false;
    for (const auto& part : *form) {
        if (part.name == "image") {
            // The verdict is kept and judged after the loop. If the form has several image parts,
            // the last one sets both the flag and the photo, so the two always describe the same
            // part.
            hasImage = part.contentType == "image/jpeg" && looksLikeJpeg(part.value) &&
                       part.value.size() <= maximumPhotoBytes;
            post.photo = part.value;
        } else if (part.name == "name") {
            post.name = part.value;
        } else if (part.name == "caption") {
            post.caption = part.value;
        } else if (part.name == "mood") {
            post.mood = part.value;
        } else if (part.name == "requestID") {
            post.requestID = part.value;
        }
    }
    // A missing image, a wrong type and an oversized photo all end here, before anything reaches
    // the store.
    if (!hasImage) return reply::failure(400, "Нет фото");
    if (post.name.empty()) return reply::failure(400, "Как зовут котика?");
    if (post.requestID.empty()) return reply::badRequest();
    const auto& moods = CommunityStore::categories();
    // An unknown or missing mood is not an error; the post goes into the category "Другие"
    // (others).
    if (std::find(moods.begin(), moods.end(), post.mood) == moods.end()) post.mood = "Другие";
    // The post is moved into the store and must not be read afterwards; the log and the reply use
    // what publish returned.
    auto created = store_.publish(*account, std::move(post), context_.now());
    context_.log("post " + created["id"].get<std::string>() + " published");
    return reply::json(created);
}

// Handles "posts/<id>/<action>". Exactly two segments are needed: "posts/p12" has one and
// "posts/p12/like/x" has three, so both give 404.
FakeReply CommunityRoutes::onePost(const ReceivedRequest& request) {
    const auto segments = segmentsAfter(request, basePath() + "posts/");
    if (segments.size() != 2 || segments[0].empty()) return reply::failure(404, "Не найдено");
    const std::string& id = segments[0];
    const std::string& action = segments[1];
    if (action == "image" && request.method == "GET") {
        // Photos need a known device as well: they are served to the app only.
        if (!viewer(request)) return reply::unknownDevice();
        auto photo = store_.photo(id);
        if (!photo) return reply::failure(404, "Фото не найдено");
        return reply::bytes(std::move(*photo), "image/jpeg");
    }
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    if (action == "like" && request.method == "POST") {
        const auto body = jsonBody(request);
        // The body states the wanted state instead of toggling it, so a repeated request asks for
        // the same result.
        if (!body || !body->contains("liked") || !(*body)["liked"].is_boolean()) return reply::badRequest();
        auto post = store_.like(*account, id, (*body)["liked"].get<bool>());
        if (!post) return reply::failure(404, "Пост не найден");
        return reply::json(*post);
    }
    if (action == "delete" && request.method == "POST") {
        return removal(store_.deletePost(*account, id), "Пост не найден");
    }
    if (action == "comments" && request.method == "GET") {
        auto comments = store_.comments(*account, id);
        if (!comments) return reply::failure(404, "Пост не найден");
        return reply::json({{"comments", *comments}});
    }
    if (action == "comments" && request.method == "POST") {
        const auto body = jsonBody(request);
        // Without a readable body there is no text either, so both cases get the same message.
        const auto text = body ? stringMember(*body, "text") : std::nullopt;
        if (!text || text->empty()) return reply::failure(400, "Напишите комментарий");
        // The limit counts bytes, not letters: Cyrillic takes two bytes a letter in UTF-8, so such
        // a comment may have 1000 letters.
        if (text->size() > 2000) return reply::failure(400, "Слишком длинный комментарий");
        auto comment = store_.addComment(*account, id, *text, context_.now());
        if (!comment) return reply::failure(404, "Пост не найден");
        return reply::json(*comment);
    }
    // Reached by a known action with the wrong method, and by an action that none of the branches
    // above handles.
    return reply::wrongMethod();
}

// Accepts only "comments/<id>/delete" with POST; whether the comment belongs to the account is
// decided by the store, and removal words the answer.
FakeReply CommunityRoutes::comment(const ReceivedRequest& request) {
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    const auto segments = segmentsAfter(request, basePath() + "comments/");
    if (segments.size() != 2 || segments[1] != "delete") return reply::failure(404, "Не найдено");
    if (request.method != "POST") return reply::wrongMethod();
    return removal(store_.deleteComment(*account, segments[0]), "Комментарий не найден");
}

FakeReply CommunityRoutes::profile(const ReceivedRequest& request) {
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    if (request.method == "GET") {
        const auto known = context_.accounts.account(*account);
        json::Json blocked = json::Json::array();
        for (auto& author : store_.blocked(*account)) blocked.push_back(std::move(author));
        json::Json answer{{"profile", profileJson(store_.profile(*account))}, {"blocked", blocked}};
        // The address is added only when the account has one, so a client must expect the member
        // to be absent.
        if (known && !known->email.empty()) answer["accountEmail"] = known->email;
        return reply::json(answer);
    }
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    // A member left out becomes empty text, not "unchanged", so a client has to send the whole
    // profile each time.
    CommunityStore::Profile changed{stringMember(*body, "username").value_or(""),
                                    stringMember(*body, "displayName").value_or(""),
                                    stringMember(*body, "bio").value_or(""), std::nullopt};
    // updateProfile returns the reason for a refusal and nothing on success. The reply below reads
    // the profile back, so it shows what the store now holds.
    if (const auto refused = store_.updateProfile(*account, changed)) return reply::failure(400, *refused);
    return reply::json(profileJson(store_.profile(*account)));
}

FakeReply CommunityRoutes::avatarUpload(const ReceivedRequest& request, bool remove) {
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    if (request.method != "POST") return reply::wrongMethod();
    // Removal returns before the photo checks, so that request needs neither a body nor a content
    // type.
    if (remove) return reply::json(profileJson(store_.setAvatar(*account, std::nullopt)));
    // The header must match in full; a missing one, or "image/jpeg" followed by parameters, is
    // refused.
    if (request.header("Content-Type") != "image/jpeg" || !looksLikeJpeg(request.body) ||
        request.body.size() > maximumPhotoBytes) {
        return reply::failure(400, "Нужна фотография в формате JPEG");
    }
    return reply::json(profileJson(store_.setAvatar(*account, request.body)));
}

FakeReply CommunityRoutes::avatar(const ReceivedRequest& request) {
    if (!viewer(request)) return reply::unknownDevice();
    if (request.method != "GET") return reply::wrongMethod();
    // Everything after "avatars/" is the key, without splitting, so the length removed here has to
    // follow the path given in install.
    auto bytes = store_.avatar(request.path().substr(basePath().size() + std::string_view("avatars/").size()));
    if (!bytes) return reply::failure(404, "Аватар не найден");
    return reply::bytes(std::move(*bytes), "image/jpeg");
}

FakeReply CommunityRoutes::block(const ReceivedRequest& request) {
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    const auto author = body ? stringMember(*body, "userID") : std::nullopt;
    // The author is tested first because it is also empty when the body is, which keeps the later
    // tests from reading a missing body. Blocking oneself is refused.
    if (!author || !body->contains("blocked") || !(*body)["blocked"].is_boolean() || *author == *account) {
        return reply::badRequest();
    }
    // The same route blocks and unblocks, depending on the boolean.
    store_.setBlocked(*account, *author, (*body)["blocked"].get<bool>());
    return ok();
}

FakeReply CommunityRoutes::report(const ReceivedRequest& request) {
    const auto account = viewer(request);
    if (!account) return reply::unknownDevice();
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    // Missing members are passed on as empty text, so one route takes reports on posts and on
    // comments. The log notes only that a report came, not what it says.
    store_.report(*account, stringMember(*body, "postID").value_or(""), stringMember(*body, "commentID").value_or(""),
                  stringMember(*body, "reason").value_or(""));
    context_.log("a community report was received");
    return ok();
}

}  // namespace qm::devservice
