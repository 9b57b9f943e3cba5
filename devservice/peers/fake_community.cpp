/*
 * Answers the community and support requests of a fake control plane from state held in memory.
 * The constructor and the add methods register routes below base, and requests other than reports
 * and photos pass through answerThrough(), which first takes a gate or a failure queued for that
 * path. The handlers and the accessors used by tests share this state under mutex_; find(),
 * profileJSON(), nextSupportID() and deliverDueReplies() take no lock and rely on the caller
 * holding it. Publishing and support messages are keyed by requestID, so a repeated send gets the
 * stored answer instead of a second entry.
 */
#include "devservice/peers/fake_community.hpp"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "shared/controlplane/access_api_request_rules.hpp"

namespace qm::test {

namespace {

// An author without an avatar gets no "avatar" key at all, rather than null or an empty string.
nlohmann::ordered_json authorJSON(const FakeAuthor& author) {
    nlohmann::ordered_json json;
    json["id"] = author.id;
    json["username"] = author.username;
    json["displayName"] = author.displayName;
    if (author.avatar) json["avatar"] = *author.avatar;
    return json;
}

nlohmann::ordered_json postJSON(const FakePost& post) {
    nlohmann::ordered_json json;
    json["id"] = post.id;
    json["name"] = post.name;
    json["title"] = post.title;
    json["caption"] = post.caption;
    json["mood"] = post.mood;
    json["asset"] = post.asset;
    // A fixed date with fractional seconds. publish() answers with one in whole seconds, so a
    // client has to read both forms.
    json["createdAt"] = "2026-05-28T20:26:40.250Z";
    json["author"] = authorJSON(post.author);
    json["likeCount"] = post.likeCount;
    json["liked"] = post.liked;
    json["commentCount"] = post.commentCount;
    json["mine"] = post.mine;
    return json;
}

// Gives -1 for anything that is not a hex digit; percentDecoded() relies on that to tell an escape
// from plain text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "%41" into "A". A broken or cut-off escape such as "%4" or "%zz" stays in the text as it
// is, and so does "+", which is not read as a space.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The query items of a request target, decoded, in order.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> items;
    const auto mark = target.find('?');
    if (mark == std::string::npos) return items;
    std::string_view query = std::string_view(target).substr(mark + 1);
    // For "a=1&b" this gives ("a", "1") and then ("b", ""): an item without "=" keeps its whole
    // text as the key. A trailing "&" leaves the query empty and adds nothing.
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const auto eq = item.find('=');
        items.emplace_back(percentDecoded(item.substr(0, eq)),
                           eq == std::string_view::npos ? "" : percentDecoded(item.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

// The first item with this name wins. An absent item and an empty one both come back as an empty
// string, so callers treat the two alike.
std::string queryValue(const std::vector<std::pair<std::string, std::string>>& items, std::string_view name) {
    for (const auto& [key, value] : items) {
        if (key == name) return value;
    }
    return {};
}

std::optional<nlohmann::json> bodyJSON(const ReceivedRequest& request) {
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
    // Arrays, strings and numbers are refused too, because the handlers look up fields by key.
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

const FakeReply okReply = FakeReply::json(R"({"ok":true})");

// Takes the text between the quote mark after key= and the next quote mark; escaped quotes are not
// interpreted. Without either mark the result is nullopt, which is how a part without a filename
// is told apart.
std::optional<std::string> quoted(std::string_view header, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const auto start = header.find(needle);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + needle.size();
    const auto end = header.find('"', from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(header.substr(from, end - from));
}

}  // namespace

// A strict reader: the boundary is everything after the fixed prefix, the body has to start with
// the delimiter, and a header line other than the two known ones fails the whole form. This way a
// client that changes its form layout is noticed instead of being half understood.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body) {
    static constexpr std::string_view prefix = "multipart/form-data; boundary=";
    if (!contentType.starts_with(prefix)) return std::nullopt;
    const std::string delimiter = "--" + std::string(contentType.substr(prefix.size()));
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    std::vector<FormPart> parts;
    // Skips the opening delimiter and its line break. With boundary "B" the delimiter is "--B", so
    // the first header starts at 3 + 2 = 5.
    std::size_t at = delimiter.size() + 2;
    while (true) {
        const auto headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) return std::nullopt;
        FormPart part;
        std::string_view head = body.substr(at, headEnd - at);
        while (!head.empty()) {
            const auto lineEnd = head.find("\r\n");
            const std::string_view line = head.substr(0, lineEnd);
            if (line.starts_with("Content-Disposition: form-data;")) {
                auto name = quoted(line, "name");
                if (!name) return std::nullopt;
                part.name = *name;
                part.filename = quoted(line, "filename");
            } else if (line.starts_with("Content-Type: ")) {
                part.contentType = std::string(line.substr(14));
            } else {
                return std::nullopt;
            }
            // The last header line has no line break left in this view, so it ends the loop by
            // emptying head.
            head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
        }
        const std::size_t valueStart = headEnd + 4;
        // The line break before a delimiter belongs to the delimiter, not to the value. Searching
        // from valueStart itself lets an empty value match at once, and binary values may hold
        // line breaks of their own.
        const auto next = body.find("\r\n" + delimiter, valueStart);
        if (next == std::string_view::npos) return std::nullopt;
        part.value = std::string(body.substr(valueStart, next - valueStart));
        parts.push_back(std::move(part));
        at = next + 2 + delimiter.size();
        // The closing mark has to be the very end of the body; anything after it falls through to
        // the next check and fails the form.
        if (body.substr(at) == "--\r\n") return parts;
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        at += 2;
    }
}

FakeCommunity::FakeCommunity(FakeControlPlane& plane) : plane_(plane) {
    serve("posts", [this](const ReceivedRequest& request) { return posts(request); });
    serve("profile", [this](const ReceivedRequest& request) { return profileAnswer(request); });
    serve("profile/avatar", [this](const ReceivedRequest& request) { return avatar(request); });
    serve("profile/avatar/delete", [this](const ReceivedRequest& request) { return avatarDelete(request); });
    serve("block", [this](const ReceivedRequest& request) { return block(request); });
    // Routed without serve(), so holdNext() and failNext() have no effect on "report". Its
    // failures are queued with failNextReports().
    plane_.route(std::string(base) + "report",
                 guard_.wrap([this](const ReceivedRequest& request) { return report(request); }));
    serve("support", [this](const ReceivedRequest& request) { return support(request); });
    serve("support/read", [this](const ReceivedRequest& request) { return supportRead(request); });
    serve("support/unread", [this](const ReceivedRequest& request) { return supportUnread(request); });
    // "comments/<id>/delete": one route for every comment, made later too.
    plane_.routeUnder(std::string(base) + "comments/", guard_.wrap([this](const ReceivedRequest& request) {
        const std::string target = request.target.substr(0, request.target.find('?'));
        // The path below base, without the query and still encoded, is the key that holdNext() and
        // failNext() are matched against. For "comments/c-1/delete" rest is "c-1/delete" and the
        // id is "c-1".
        const std::string path = target.substr(base.size());
        const std::string_view rest = std::string_view(path).substr(std::string_view("comments/").size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || rest.substr(slash) != "/delete") {
            return FakeReply::unrouted();
        }
        // Decoded only after the split, so an escaped slash inside an id does not end it early.
        const std::string id = percentDecoded(rest.substr(0, slash));
        return answerThrough(path, request, [this, id](const ReceivedRequest& r) { return commentDelete(id, r); });
    }));
}

// The handlers hold a bare pointer to this object, so the guard they were wrapped with is closed
// before the members are destroyed.
FakeCommunity::~FakeCommunity() { guard_.close(); }

// Takes at most one gate and one failure per request, each in the order it was queued. A single
// request can use up both, and then the failure is the reply that gets the gate.
FakeReply FakeCommunity::answerThrough(const std::string& path, const ReceivedRequest& request,
                                       const std::function<FakeReply(const ReceivedRequest&)>& answer) {
    std::shared_ptr<Gate> gate;
    std::optional<FakeReply> failure;
    {
        // The lock ends with this block because the handlers called below take mutex_ themselves.
        std::lock_guard lock(mutex_);
        if (auto held = held_.find(path); held != held_.end() && !held->second.empty()) {
            gate = held->second.front();
            held->second.erase(held->second.begin());
        }
        if (auto failing = failing_.find(path); failing != failing_.end() && !failing->second.empty()) {
            failure = failing->second.front();
            failing->second.erase(failing->second.begin());
        }
    }
    // With a queued failure the handler does not run at all, so the request changes nothing and is
    // not recorded.
    FakeReply reply = failure ? *failure : answer(request);
    // The gate is attached once the answer has been worked out, so the state has already changed
    // by then. A queued null gate is used up without delaying its request.
    if (gate) reply.after(gate);
    return reply;
}

void FakeCommunity::serve(const std::string& path, std::function<FakeReply(const ReceivedRequest&)> answer) {
    plane_.route(std::string(base) + path,
                 guard_.wrap([this, path, answer = std::move(answer)](const ReceivedRequest& request) {
                     return answerThrough(path, request, answer);
                 }));
}

// Posts are kept in the order given, and the feed shows them in that order without sorting by
// date.
void FakeCommunity::addPosts(const std::vector<FakePost>& posts) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& post : posts) {
            posts_.push_back(Stored{post});
            ids.push_back(post.id);
        }
    }
    // Runs after the lock is released, because serveComments() takes mutex_ itself; that is why
    // the ids were copied out.
    for (const auto& id : ids) {
        serve("posts/" + id + "/like", [this, id](const ReceivedRequest& request) { return like(id, request); });
        serve("posts/" + id + "/delete", [this, id](const ReceivedRequest&) { return remove(id); });
        serveComments(id);
    }
}

// With a size of 0 the feed answers an empty page and no cursor.
void FakeCommunity::setPageSize(std::size_t size) {
    std::lock_guard lock(mutex_);
    pageSize_ = size;
}

void FakeCommunity::setCategories(std::optional<std::vector<std::string>> categories) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
}

void FakeCommunity::setProfile(FakeProfile profile) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
}

// Gives a copy, so a test can look at it without the lock. A deleted post counts as absent, while
// one by a blocked author is still found.
std::optional<FakePost> FakeCommunity::post(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& stored : posts_) {
        if (stored.post.id == id && !stored.deleted) return stored.post;
    }
    return std::nullopt;
}

FakeProfile FakeCommunity::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

std::vector<std::string> FakeCommunity::blockedIDs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& author : blocked_) ids.push_back(author.id);
    return ids;
}

std::string FakeCommunity::lastAvatarUpload() const {
    std::lock_guard lock(mutex_);
    return lastAvatarUpload_;
}

// The path is the part below base, such as "posts/<id>/like", without a query. Several gates for
// one path are used one per request.
void FakeCommunity::holdNext(const std::string& path, std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mutex_);
    held_[path].push_back(std::move(gate));
}

// Queued replies are used one per request to this path; after the last one the normal answer
// returns.
void FakeCommunity::failNext(const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    failing_[path].push_back(std::move(reply));
}

// The caller must hold mutex_ and keep it for as long as it uses the pointer, since addPosts() can
// move the stored posts.
FakeCommunity::Stored* FakeCommunity::find(const std::string& id) {
    for (auto& stored : posts_) {
        if (stored.post.id == id && !stored.deleted) return &stored;
    }
    return nullptr;
}

// Every method other than GET is taken as a publish.
FakeReply FakeCommunity::posts(const ReceivedRequest& request) {
    if (request.method == "GET") return feed(request);
    return publish(request);
}

// Filters first and pages afterwards, so the cursor is a place in the filtered list and the client
// has to repeat the same filters with it.
FakeReply FakeCommunity::feed(const ReceivedRequest& request) {
    const auto query = queryOf(request.target);
    const std::string q = queryValue(query, "q");
    const std::string mood = queryValue(query, "mood");
    const bool liked = queryValue(query, "liked") == "1";
    const bool mine = queryValue(query, "mine") == "1";
    const std::string before = queryValue(query, "before");

    std::lock_guard lock(mutex_);
    // These pointers into posts_ stay valid because the lock is held until the answer is built.
    std::vector<const FakePost*> shown;
    for (const auto& stored : posts_) {
        const FakePost& post = stored.post;
        if (stored.deleted) continue;
        if (std::any_of(blocked_.begin(), blocked_.end(), [&](const FakeAuthor& a) { return a.id == post.author.id; })) {
            continue;
        }
        // This one mood value filters nothing, just like an empty one.
        if (!mood.empty() && mood != "Все" && post.mood != mood) continue;
        // A plain, case-sensitive substring search; a match in any one of the three texts is
        // enough.
        if (!q.empty() && post.name.find(q) == std::string::npos && post.title.find(q) == std::string::npos &&
            post.caption.find(q) == std::string::npos) {
            continue;
        }
        if (liked && !post.liked) continue;
        if (mine && !post.mine) continue;
        shown.push_back(&post);
    }
    std::size_t first = 0;
    if (!before.empty()) {
        // Starting from the end means that a cursor which is no longer in the filtered list gives
        // an empty page, not the first page again.
        first = shown.size();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i]->id == before) first = i + 1;
        }
    }
    const std::size_t end = std::min(shown.size(), first + pageSize_);
    nlohmann::ordered_json answer;
    answer["posts"] = nlohmann::ordered_json::array();
    for (std::size_t i = first; i < end; ++i) answer["posts"].push_back(postJSON(*shown[i]));
    // The cursor is the id of the last post on the page, and empty when nothing follows. With
    // posts a, b, c and a page size of 2, the first page is a, b with next "b"; before=b gives
    // first = 2 and end = 3, so c with an empty next.
    answer["next"] = end < shown.size() && end > first ? shown[end - 1]->id : "";
    // The key is left out unless a test has set categories; an empty list is still sent.
    if (categories_) answer["categories"] = *categories_;
    return FakeReply::json(answer.dump());
}

FakeReply FakeCommunity::like(const std::string& id, const ReceivedRequest& request) {
    const auto body = bodyJSON(request);
    // The body is const here, and operator[] on a const object needs the key to exist, so
    // contains() has to come first.
    if (request.method != "POST" || !body || !body->contains("liked") || !(*body)["liked"].is_boolean()) {
        return FakeReply::json(R"({"error":"Некорректный запрос"})", 400);
    }
    std::lock_guard lock(mutex_);
    Stored* stored = find(id);
    if (!stored) return FakeReply::json(R"({"error":"Пост не найден"})", 404);
    const bool value = (*body)["liked"].get<bool>();
    // The count moves only when the flag really flips, so a repeated request is harmless: from 5
    // and not liked, true gives 6, true again stays at 6, and false gives 5.
    if (stored->post.liked != value) stored->post.likeCount += value ? 1 : -1;
    stored->post.liked = value;
    return FakeReply::json(postJSON(stored->post).dump());
}

FakeReply FakeCommunity::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    Stored* stored = find(id);
    if (!stored) return FakeReply::json(R"({"error":"Пост не найден"})", 404);
    // The post is only marked. Its routes remain and answer 404 from now on, and block() can still
    // take the author's details from it.
    stored->deleted = true;
    return okReply;
}

// The caller must hold mutex_. The account email is left out on purpose of this form: only the GET
// answer of profileAnswer() adds it.
std::string FakeCommunity::profileJSON() const {
    nlohmann::ordered_json json;
    json["username"] = profile_.username;
    json["displayName"] = profile_.displayName;
    json["bio"] = profile_.bio;
    if (profile_.avatar) json["avatar"] = *profile_.avatar;
    return json.dump();
}

FakeReply FakeCommunity::profileAnswer(const ReceivedRequest& request) {
    // Handed over before the lock below is taken, because profileSave() locks mutex_ itself.
    if (request.method == "POST") return profileSave(request);
    if (request.method != "GET") return FakeReply::json(R"({"error":"Некорректный запрос"})", 400);
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json answer;
    answer["profile"] = nlohmann::ordered_json::parse(profileJSON());
    answer["blocked"] = nlohmann::ordered_json::array();
    for (const auto& author : blocked_) answer["blocked"].push_back(authorJSON(author));
    if (profile_.accountEmail) answer["accountEmail"] = *profile_.accountEmail;
    return FakeReply::json(answer.dump());
}

FakeReply FakeCommunity::profileSave(const ReceivedRequest& request) {
    const auto body = bodyJSON(request);
    if (!body || !body->is_object() || !(*body)["username"].is_string() || !(*body)["displayName"].is_string() ||
        !(*body)["bio"].is_string()) {
        return FakeReply::json(R"({"error":"Некорректный запрос"})", 400);
    }
    std::lock_guard lock(mutex_);
    // Kept as raw text and only after the checks, so profileSaves() lists accepted saves exactly
    // as they were sent.
    profileSaves_.push_back(request.body);
    // Only these three fields are replaced; the avatar and the account email keep their values.
    profile_.username = (*body)["username"].get<std::string>();
    profile_.displayName = (*body)["displayName"].get<std::string>();
    profile_.bio = (*body)["bio"].get<std::string>();
    return FakeReply::json(profileJSON());
}

std::vector<std::string> FakeCommunity::profileSaves() const {
    std::lock_guard lock(mutex_);
    return profileSaves_;
}

FakeReply FakeCommunity::avatar(const ReceivedRequest& request) {
    // A missing Content-Type header compares as different and is refused as well.
    if (request.method != "POST" || request.header("Content-Type") != "image/jpeg" || request.body.empty()) {
        return FakeReply::json(R"({"error":"Нужна фотография"})", 400);
    }
    std::lock_guard lock(mutex_);
    lastAvatarUpload_ = request.body;
    const std::string number = std::to_string(++avatarUploads_);
    // Each upload gets a new id of fixed length, the count padded to 14 digits: for a count of 12,
    // twelve zeros and then "12", so "avatar00000000000012". No photo route is made for it here;
    // putPhoto() can supply one.
    profile_.avatar = "avatar" + std::string(14 - number.size(), '0') + number;
    return FakeReply::json(profileJSON());
}

FakeReply FakeCommunity::avatarDelete(const ReceivedRequest& request) {
    if (request.method != "POST") return FakeReply::json(R"({"error":"Некорректный запрос"})", 400);
    std::lock_guard lock(mutex_);
    profile_.avatar.reset();
    return FakeReply::json(profileJSON());
}

FakeReply FakeCommunity::block(const ReceivedRequest& request) {
    const auto body = bodyJSON(request);
    if (request.method != "POST" || !body || !(*body)["userID"].is_string() || !(*body)["blocked"].is_boolean()) {
        return FakeReply::json(R"({"error":"Некорректный запрос"})", 400);
    }
    const std::string id = (*body)["userID"].get<std::string>();
    const bool blocked = (*body)["blocked"].get<bool>();
    std::lock_guard lock(mutex_);
    // Removing the author first covers both cases: unblocking is then done, and blocking twice
    // does not list the author twice.
    std::erase_if(blocked_, [&](const FakeAuthor& author) { return author.id == id; });
    if (blocked) {
        FakeAuthor author;
        author.id = id;
        // The details come from the last stored post by this author, deleted ones included. An
        // author with no posts is listed with the id and otherwise default fields.
        for (const auto& stored : posts_) {
            if (stored.post.author.id == id) author = stored.post.author;
        }
        blocked_.push_back(author);
    }
    return okReply;
}

// A fixed reply that does not refer to this object, so it needs no guard.
void FakeCommunity::putPhoto(const std::string& path, std::string bytes) {
    FakeReply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.body = std::move(bytes);
    plane_.route(std::string(base) + path, reply);
}

// Counts each well-formed publish request that reached the handler, retries and dropped ones
// included; postsCreated() counts distinct request ids.
std::size_t FakeCommunity::publishes() const {
    std::lock_guard lock(mutex_);
    return publishes_;
}

std::size_t FakeCommunity::postsCreated() const {
    std::lock_guard lock(mutex_);
    return postsByRequestID_.size();
}

std::vector<std::string> FakeCommunity::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

void FakeCommunity::failNextReports(std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    // Added behind failures that are still waiting, and used one per report.
    for (auto& reply : replies) reportFailures_.push_back(std::move(reply));
}

FakeReply FakeCommunity::report(const ReceivedRequest& request) {
    if (request.method != "POST") return FakeReply::unrouted();
    std::lock_guard lock(mutex_);
    // A failed report returns before it is recorded, so reports() holds only the accepted ones.
    if (!reportFailures_.empty()) {
        FakeReply failure = std::move(reportFailures_.front());
        reportFailures_.pop_front();
        return failure;
    }
    reports_.push_back(request.body);
    return FakeReply::json(R"({"ok":true})");
}

// Stores the answer under the form's requestID. The new post is not added to posts_, so it does
// not show up in the feed or in post().
FakeReply FakeCommunity::publish(const ReceivedRequest& request) {
    const auto form = parseMultipart(request.header("Content-Type").value_or(""), request.body);
    if (!form) return FakeReply::json(R"({"error":"Некорректная форма"})", 400);
    std::map<std::string, std::string> fields;
    bool hasImage = false;
    for (const auto& part : *form) {
        if (part.name == "image") {
            // Assigned rather than accumulated, so with several image parts the last one decides.
            // A repeated text field likewise keeps its last value.
            hasImage = part.filename == "cat.jpg" && part.contentType == "image/jpeg" && !part.value.empty();
        } else {
            fields[part.name] = part.value;
        }
    }
    if (!hasImage || !fields.contains("requestID")) return FakeReply::json(R"({"error":"Нет фото"})", 400);

    std::lock_guard lock(mutex_);
    ++publishes_;
    publishForms_.push_back(*form);
    // The lookup creates an empty entry for a new requestID, and that emptiness is what marks it
    // as new. A retry finds the stored text and gets it back, even if its other fields differ.
    auto& post = postsByRequestID_[fields["requestID"]];
    if (post.empty()) {
        nlohmann::ordered_json json;
        // The new entry is already part of the size, so the first post is "post-1" and the second
        // "post-2".
        json["id"] = "post-" + std::to_string(postsByRequestID_.size());
        // Looking up a field that the form did not send gives an empty string, so only the image
        // and requestID are mandatory.
        json["name"] = fields["name"];
        json["title"] = fields["name"];
        json["caption"] = fields["caption"];
        json["mood"] = fields["mood"];
        json["asset"] = "";
        json["createdAt"] = "2026-05-28T20:26:40Z";
        json["author"] = {{"id", "u1"}, {"username", "me"}, {"displayName", "Я"}};
        json["likeCount"] = 0;
        json["liked"] = false;
        json["commentCount"] = 0;
        json["mine"] = true;
        post = json.dump();
    }
    // Comes after the post is stored, to act out a lost answer. With a count of 1, the first send
    // creates "post-1" and gets no reply, and a retry with the same requestID receives "post-1":
    // publishes() is 2 and postsCreated() is 1.
    if (dropPublishes_ > 0) {
        --dropPublishes_;
        return FakeReply::closeWithoutAnswer();
    }
    return FakeReply::json(post);
}

void FakeCommunity::commitThenDropPublishes(std::size_t count) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was left of an earlier count instead of adding to it.
    dropPublishes_ = count;
}

std::vector<std::vector<FormPart>> FakeCommunity::publishForms() const {
    std::lock_guard lock(mutex_);
    return publishForms_;
}

// --- Comments ---

namespace {

nlohmann::ordered_json commentJSON(const std::string& postID, const FakeComment& comment) {
    nlohmann::ordered_json json;
    json["id"] = comment.id;
    json["postID"] = postID;
    json["text"] = comment.text;
    json["createdAt"] = comment.at;
    json["author"] = authorJSON(comment.author);
    json["mine"] = comment.mine;
    return json;
}

}  // namespace

// Both addPosts() and addComments() come here, and commentRoutes_ lets only the first call for a
// post register the route.
void FakeCommunity::serveComments(const std::string& postID) {
    {
        std::lock_guard lock(mutex_);
        if (!commentRoutes_.insert(postID).second) return;
    }
    // The path is registered with the id encoded, so holdNext() and failNext() need the encoded
    // form too.
    serve("posts/" + AccessAPI::pathSegment(postID) + "/comments",
          [this, postID](const ReceivedRequest& request) { return commentsOf(postID, request); });
}

// Works for an id that addPosts() has not seen, such as that of a published post. An empty list is
// enough to make the route answer.
void FakeCommunity::addComments(const std::string& postID, const std::vector<FakeComment>& comments) {
    {
        std::lock_guard lock(mutex_);
        auto& list = comments_[postID];
        list.insert(list.end(), comments.begin(), comments.end());
    }
    serveComments(postID);
}

std::vector<FakeComment> FakeCommunity::comments(const std::string& postID) const {
    std::lock_guard lock(mutex_);
    const auto found = comments_.find(postID);
    return found == comments_.end() ? std::vector<FakeComment>() : found->second;
}

std::vector<std::string> FakeCommunity::commentSends() const {
    std::lock_guard lock(mutex_);
    return commentSends_;
}

// GET answers with the whole list, without pages; POST appends one comment. The post's own
// commentCount is not changed by either.
FakeReply FakeCommunity::commentsOf(const std::string& postID, const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    auto& list = comments_[postID];
    if (request.method == "GET") {
        nlohmann::ordered_json answer;
        answer["comments"] = nlohmann::ordered_json::array();
        for (const auto& comment : list) answer["comments"].push_back(commentJSON(postID, comment));
        return FakeReply::json(answer.dump());
    }
    const auto body = bodyJSON(request);
    if (request.method != "POST" || !body || !(*body)["text"].is_string()) {
        return FakeReply::json(R"({"error":"Некорректный запрос"})", 400);
    }
    commentSends_.push_back(request.body);
    FakeComment comment;
    // The number runs across all posts. commentDelete() finds a comment by its id alone, so ids
    // passed to addComments() should not collide with these.
    comment.id = "c-" + std::to_string(++commentNumber_);
    comment.text = (*body)["text"].get<std::string>();
    // The author's name and avatar are those of the profile at this moment; later profile changes
    // do not reach comments already stored.
    comment.author = FakeAuthor{"u1", profile_.username, profile_.displayName, profile_.avatar};
    comment.mine = true;
    list.push_back(comment);
    return FakeReply::json(commentJSON(postID, comment).dump());
}

// The request names no post, so every list is searched until one loses a comment. Deleting the
// same id again therefore gives 404.
FakeReply FakeCommunity::commentDelete(const std::string& commentID, const ReceivedRequest& request) {
    if (request.method != "POST") return FakeReply::unrouted();
    std::lock_guard lock(mutex_);
    for (auto& [postID, list] : comments_) {
        const auto before = list.size();
        std::erase_if(list, [&](const FakeComment& comment) { return comment.id == commentID; });
        if (list.size() != before) return okReply;
    }
    return FakeReply::json(R"({"error":"Комментарий не найден"})", 404);
}

}  // namespace qm::test

namespace qm::test {

namespace {

nlohmann::ordered_json supportJSON(const FakeSupportMessage& message) {
    nlohmann::ordered_json json;
    json["id"] = message.id;
    json["sender"] = message.sender;
    json["name"] = message.name;
    json["text"] = message.text;
    json["image"] = message.image;
    json["at"] = message.at;
    return json;
}

// UTC in whole seconds. The text takes 20 characters and a terminator, which fits the buffer.
std::string nowText() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

// Messages are appended as given, and the paging treats the list as running from oldest to newest.
void FakeCommunity::addSupportMessages(const std::vector<FakeSupportMessage>& messages) {
    std::lock_guard lock(mutex_);
    support_.insert(support_.end(), messages.begin(), messages.end());
}

// Does not deliver replies that have come due; they join the list at the next support or unread
// request that calls deliverDueReplies().
std::vector<FakeSupportMessage> FakeCommunity::supportMessages() const {
    std::lock_guard lock(mutex_);
    return support_;
}

void FakeCommunity::setSupportPageSize(std::size_t size) {
    std::lock_guard lock(mutex_);
    supportPageSize_ = size;
}

std::vector<std::string> FakeCommunity::supportSends() const {
    std::lock_guard lock(mutex_);
    return supportSends_;
}

std::vector<std::string> FakeCommunity::supportReads() const {
    std::lock_guard lock(mutex_);
    return supportReads_;
}

// Applies to messages sent from now on. Replies already queued keep the text and the time they
// were given.
void FakeCommunity::setSupportAutoReply(std::string text, double delaySeconds) {
    std::lock_guard lock(mutex_);
    autoReplyText_ = std::move(text);
    autoReplyDelay_ = delaySeconds;
}

std::string FakeCommunity::nextSupportID() { return "s" + std::to_string(++supportNumber_); }

// There is no timer: a due reply enters the thread only when a request comes in, and it is dated
// at that moment. The caller must hold mutex_.
void FakeCommunity::deliverDueReplies() {
    const auto now = std::chrono::steady_clock::now();
    // The predicate also does the delivery: returning true removes the entry it has just turned
    // into a message, so no reply is delivered twice.
    std::erase_if(dueReplies_, [&](const DueReply& reply) {
        if (reply.due > now) return false;
        FakeSupportMessage message;
        message.id = nextSupportID();
        message.text = reply.text;
        message.at = nowText();
        support_.push_back(std::move(message));
        return true;
    });
}

FakeReply FakeCommunity::support(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    // Done first, so that replies already due stand before a message sent by this request and are
    // included in a page read by it.
    deliverDueReplies();
    if (request.method == "POST") {
        // Recorded before any check, so supportSends() also shows refused and repeated sends.
        supportSends_.push_back(request.body);
        const auto body = bodyJSON(request);
        if (!body || !(*body)["requestID"].is_string() || !(*body)["text"].is_string() ||
            !(*body)["image"].is_string()) {
            return FakeReply::json(R"({"error":"Некорректное сообщение"})", 400);
        }
        const std::string requestID = (*body)["requestID"];
        // A retry gets the id of the first send and adds neither a message nor another automatic
        // reply.
        if (auto known = supportByRequestID_.find(requestID); known != supportByRequestID_.end()) {
            return FakeReply::json(known->second);
        }
        FakeSupportMessage message;
        message.id = nextSupportID();
        message.sender = "user";
        message.name = "Я";
        message.text = (*body)["text"];
        message.at = nowText();
        const std::string image = (*body)["image"];
        if (!image.empty()) {
            message.image = true;
            FakeReply photo;
            photo.headers = {{"Content-Type", "image/jpeg"}};
            const auto bytes = base64::decode(image);
            // An image that cannot be decoded is served as an empty photo, and the message is
            // still marked as having one.
            photo.body = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
            // The route exists before the answer gives the client the id it needs to ask for the
            // photo.
            plane_.route(std::string(base) + "support/images/" + message.id, photo);
        }
        support_.push_back(message);
        if (autoReplyText_) {
            // The delay is in seconds and may be fractional, so it is cast to the clock's own
            // ticks. Even a delay of 0 waits for the next request, because the due replies of this
            // one were delivered above.
            dueReplies_.push_back({std::chrono::steady_clock::now() +
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(autoReplyDelay_)),
                                   *autoReplyText_});
        }
        const std::string answer = nlohmann::ordered_json{{"id", message.id}}.dump();
        supportByRequestID_[requestID] = answer;
        return FakeReply::json(answer);
    }

    const auto query = queryOf(request.target);
    const std::string before = queryValue(query, "before");
    const std::string after = queryValue(query, "after");
    // Gives the size of the list when no message has this id; the branches below use that as their
    // "not found".
    const auto indexOf = [&](const std::string& id) {
        const auto found = std::find_if(support_.begin(), support_.end(),
                                        [&](const FakeSupportMessage& message) { return message.id == id; });
        return std::size_t(found - support_.begin());
    };
    std::size_t from = 0;
    std::size_t to = support_.size();
    bool more = false;
    // If both cursors are sent, before wins. With s1 to s5 and a page size of 2, before=s4 gives
    // to = 3 and from = 1, so s2 and s3, with more set because s1 is older still. An unknown id
    // gives the newest page.
    if (!before.empty()) {
        to = std::min(indexOf(before), support_.size());
        from = to > supportPageSize_ ? to - supportPageSize_ : 0;
        more = from > 0;
    } else if (!after.empty()) {
        const std::size_t at = indexOf(after);
        // Starts just past the cursor: with the same five messages after=s2 gives s3 and s4, and
        // more then means that newer ones follow. An unknown id gives an empty page with more
        // unset.
        from = at < support_.size() ? at + 1 : support_.size();
        to = std::min(support_.size(), from + supportPageSize_);
        more = to < support_.size();
    } else {
        // Without a cursor the page is the end of the thread, here s4 and s5, and more speaks of
        // older messages.
        from = support_.size() > supportPageSize_ ? support_.size() - supportPageSize_ : 0;
        more = from > 0;
    }
    nlohmann::ordered_json page;
    page["thread"] = "t1";
    page["status"] = "open";
    page["messages"] = nlohmann::ordered_json::array();
    for (std::size_t i = from; i < to; ++i) page["messages"].push_back(supportJSON(support_[i]));
    page["more"] = more;
    return FakeReply::json(page.dump());
}

FakeReply FakeCommunity::supportRead(const ReceivedRequest& request) {
    const auto body = bodyJSON(request);
    if (request.method != "POST" || !body || !(*body)["id"].is_string()) {
        return FakeReply::json(R"({"error":"Некорректная отметка"})", 400);
    }
    std::lock_guard lock(mutex_);
    supportReads_.push_back((*body)["id"]);
    // The mark is the id last sent, stored without looking it up in the thread; an older id moves
    // it back.
    supportReadUpTo_ = (*body)["id"];
    return okReply;
}

// The given body is sent as it is for every unread request until nullopt brings the computed
// answer back.
void FakeCommunity::setSupportUnreadAnswer(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    unreadAnswer_ = std::move(body);
}

FakeReply FakeCommunity::supportUnread(const ReceivedRequest&) {
    std::lock_guard lock(mutex_);
    // Returns before the due replies are delivered, so a fixed answer leaves the thread untouched.
    if (unreadAnswer_) return FakeReply::json(*unreadAnswer_);
    deliverDueReplies();
    // The first message after the read mark. If the mark matches no message it stays 0, and
    // everything not sent by the user counts as unread.
    std::size_t start = 0;
    for (std::size_t i = 0; i < support_.size(); ++i) {
        if (support_[i].id == supportReadUpTo_) start = i + 1;
    }
    std::int64_t count = 0;
    std::string lastID;
    for (std::size_t i = 0; i < support_.size(); ++i) {
        if (support_[i].sender == "user") continue;
        // The last message not from the user, whether read or not. With s1 from the user, s2 and
        // s3 from support and the mark at s2, start is 2, the count is 1 and lastID is "s3".
        lastID = support_[i].id;
        if (i >= start) ++count;
    }
    // An empty thread answers a bare null, while one with only the user's messages answers a count
    // of 0 and an empty lastID.
    if (support_.empty()) return FakeReply::json("null");
    return FakeReply::json(nlohmann::ordered_json{{"count", count}, {"lastID", lastID}}.dump());
}

}  // namespace qm::test
