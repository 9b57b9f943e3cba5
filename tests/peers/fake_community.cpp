/*
 * Answers a test's community requests from memory. The constructor registers the publish and
 * complaint handlers with the control plane, and putPhoto adds fixed replies beside them. A
 * publish body goes through parseMultipart, its parts become a field map, and the request id then
 * selects the stored post JSON. The counter, posts, complaints and scripted failures are shared by
 * the handlers and the test's own calls, so mutex_ is held around each use of them.
 */
#include "tests/peers/fake_community.hpp"

#include <nlohmann/json.hpp>

namespace qm::test {

namespace {

// Takes the text between key=" and the next quote, without unescaping. An empty value gives an
// empty string, while a missing key or closing quote gives none.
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

std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body) {
    static constexpr std::string_view prefix = "multipart/form-data; boundary=";
    if (!contentType.starts_with(prefix)) return std::nullopt;
    const std::string delimiter = "--" + std::string(contentType.substr(prefix.size()));
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    std::vector<FormPart> parts;
    std::size_t at = delimiter.size() + 2;
    while (true) {
        const auto headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) return std::nullopt;
        FormPart part;
        std::string_view head = body.substr(at, headEnd - at);
        while (!head.empty()) {
            const auto lineEnd = head.find("\r\n");
            // On the last line lineEnd is npos, so substr takes all that remains and the step at
            // the bottom of the loop empties head.
            const std::string_view line = head.substr(0, lineEnd);
            if (line.starts_with("Content-Disposition: form-data;")) {
                auto name = quoted(line, "name");
                if (!name) return std::nullopt;
                part.name = *name;
                part.filename = quoted(line, "filename");
            } else if (line.starts_with("Content-Type: ")) {
                // 14 is the length of "Content-Type: ".
                part.contentType = std::string(line.substr(14));
            } else {
                return std::nullopt;
            }
            head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
        }
        const std::size_t valueStart = headEnd + 4;
        // The line break before the delimiter belongs to the delimiter, not to the value. Line
        // breaks inside the value are kept, so binary photo bytes come through unchanged.
        const auto next = body.find("\r\n" + delimiter, valueStart);
        if (next == std::string_view::npos) return std::nullopt;
        part.value = std::string(body.substr(valueStart, next - valueStart));
        parts.push_back(std::move(part));
        at = next + 2 + delimiter.size();
        // The close delimiter must end the body exactly: bytes after it make the form malformed. A
        // bare line break here means that another part follows.
        if (body.substr(at) == "--\r\n") return parts;
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        at += 2;
    }
}

// The handlers keep this, so the object must still exist whenever the plane serves one of these
// paths.
FakeCommunity::FakeCommunity(FakeControlPlane& plane) : plane_(plane) {
    plane_.route(std::string(base) + "posts",
                 [this](const ReceivedRequest& request) { return publish(request); });
    plane_.route(std::string(base) + "report",
                 [this](const ReceivedRequest& request) { return report(request); });
}

// The path is appended to base: "posts/p1/image" is served at /v1/access/cats/posts/p1/image. No
// guarded member is touched, so no lock is taken.
void FakeCommunity::putPhoto(const std::string& path, std::string bytes) {
    FakeReply reply;
    reply.headers = {{"Content-Type", "image/jpeg"}};
    reply.body = std::move(bytes);
    plane_.route(std::string(base) + path, reply);
}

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
    // New replies queue behind those still waiting from an earlier call.
    for (auto& reply : replies) reportFailures_.push_back(std::move(reply));
}

FakeReply FakeCommunity::report(const ReceivedRequest& request) {
    if (request.method != "POST") return FakeReply::json(R"({"error":"not found"})", 404);
    std::lock_guard lock(mutex_);
    // Each scripted reply uses up one POST, whose body is not recorded.
    if (!reportFailures_.empty()) {
        FakeReply failure = std::move(reportFailures_.front());
        reportFailures_.pop_front();
        return failure;
    }
    reports_.push_back(request.body);
    return FakeReply::json(R"({"ok":true})");
}

FakeReply FakeCommunity::publish(const ReceivedRequest& request) {
    if (request.method != "POST") return FakeReply::json(R"({"posts":[],"next":""})");
    const auto form = parseMultipart(request.header("Content-Type").value_or(""), request.body);
    if (!form) return FakeReply::json(R"({"error":"Некорректная форма"})", 400);
    std::map<std::string, std::string> fields;
    bool hasImage = false;
    for (const auto& part : *form) {
        if (part.name == "image") {
            // A missing filename or type compares unequal, so it counts as no image. With several
            // image parts the last one decides.
            hasImage = part.filename == "cat.jpg" && part.contentType == "image/jpeg" && !part.value.empty();
        } else {
            fields[part.name] = part.value;
        }
    }
    if (!hasImage || !fields.contains("requestID")) return FakeReply::json(R"({"error":"Нет фото"})", 400);

    std::lock_guard lock(mutex_);
    // Counted before the lookup: two publishes with one request id give publishes() 2 and
    // postsCreated() 1.
    ++publishes_;
    // operator[] inserts an empty string for a new id, so empty means not yet created. The map
    // already counts the new entry below, which makes the first post "post-1".
    auto& post = postsByRequestID_[fields["requestID"]];
    if (post.empty()) {
        nlohmann::ordered_json json;
        json["id"] = "post-" + std::to_string(postsByRequestID_.size());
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
        // The text itself is stored, so a repeat gets identical JSON even if its other fields
        // differ.
        post = json.dump();
    }
    return FakeReply::json(post);
}

}  // namespace qm::test
