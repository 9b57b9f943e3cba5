/*
 * Keeps one support conversation per account in memory and answers messages automatically. Sending
 * stores the user's message together with a reply dated in the future, and the reading handlers go
 * through shown(), which hides messages until their time comes, so the delay needs no timer.
 * Handlers find the account first, then take the mutex and hold it while they use the thread or
 * pointers into it. The thread is created with a greeting on first use, whichever handler comes
 * first.
 */
#include "devservice/routes/support_routes.hpp"

#include <algorithm>
#include <cmath>

namespace qm::devservice {
namespace {

const std::string supportPath = "/v1/access/cats/support";

// JPEG data begins with the bytes FF D8. Only this start is checked, not that the picture decodes,
// and the size test comes first so that the indexing stays in range.
bool looksLikeJpeg(const Bytes& bytes) { return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8; }

// Applies to the decoded photo, not to its Base64 text, which is about a third longer.
constexpr std::size_t maximumImageBytes = 8'000'000;
// Counted in UTF-8 bytes, so Russian text at two bytes a letter reaches the limit at about 4,000
// letters.
constexpr std::size_t maximumTextBytes = 8'000;

}  // namespace

void SupportRoutes::install(test::FakeControlPlane& plane) {
    plane.route(supportPath, [this](const ReceivedRequest& r) {
        if (r.method == "GET") return page(r);
        if (r.method == "POST") return send(r);
        return reply::wrongMethod();
    });
    plane.route(supportPath + "/read", [this](const ReceivedRequest& r) { return read(r); });
    plane.route(supportPath + "/unread", [this](const ReceivedRequest& r) { return unread(r); });
    plane.routeUnder(supportPath + "/images/", [this](const ReceivedRequest& r) { return image(r); });
}

// Drops messages, photos and the read mark together. A later request for the same account id would
// start again from a new greeting.
void SupportRoutes::forget(const std::string& accountID) {
    std::lock_guard lock(mutex_);
    threads_.erase(accountID);
}

std::optional<std::string> SupportRoutes::account(const ReceivedRequest& request) {
    const auto token = bearerToken(request);
    const auto found = token ? context_.accounts.accountOf(*token) : std::nullopt;
    if (!found) return std::nullopt;
    return found->id;
}

// The caller must hold mutex_, and go on holding it while it uses the returned reference. Message
// numbers come from one counter for all accounts, so an id does not repeat between threads.
SupportRoutes::Thread& SupportRoutes::thread(const std::string& accountID) {
    auto& thread = threads_[accountID];
    if (thread.messages.empty()) {
        Message greeting;
        greeting.id = "m" + std::to_string(nextMessage_++);
        greeting.sender = "support";
        greeting.name = "Поддержка";
        greeting.text = "Здравствуйте! Это поддержка Квиллмира в сервисе разработки. Напишите что-нибудь — "
                        "через несколько секунд придёт автоматический ответ.";
        // Rounding down keeps the greeting from being dated after the present: at 100.7 it is
        // dated 100 and is shown at once.
        greeting.at = Date::fromUnix(std::floor(context_.now().unixSeconds()));
        // The greeting counts as read: it brings no notification.
        thread.readUpTo = greeting.id;
        // The move comes last because it empties the greeting, whose id had to be copied into the
        // read mark first.
        thread.messages.push_back(std::move(greeting));
    }
    return thread;
}

// Returns pointers into the thread's own messages, in stored order. They hold only while the lock
// is kept and nothing is added to the thread.
std::vector<const SupportRoutes::Message*> SupportRoutes::shown(const Thread& thread) const {
    const Date now = context_.now();
    std::vector<const Message*> out;
    for (const auto& message : thread.messages) {
        if (message.at <= now) out.push_back(&message);
    }
    return out;
}

// The photo is only flagged here; its bytes are fetched by message id through the images path.
json::Json SupportRoutes::messageJson(const Message& message) const {
    return json::Json{{"id", message.id},
                      {"sender", message.sender},
                      {"name", message.name},
                      {"text", message.text},
                      {"image", !message.image.empty()},
                      {"at", iso8601::formatWholeSeconds(message.at)}};
}

FakeReply SupportRoutes::page(const ReceivedRequest& request) {
    const auto accountID = account(request);
    if (!accountID) return reply::unknownDevice();
    const auto query = queryItems(request);
    std::lock_guard lock(mutex_);
    auto& current = thread(*accountID);
    const auto messages = shown(current);
    const auto position = [&](const std::string& id) {
        return std::find_if(messages.begin(), messages.end(), [&](const Message* m) { return m->id == id; });
    };
    // The page is the half-open range from `from` to `to`. If pageSize were 10, with 25 messages
    // shown, "before" the one at index 15 would give 5 to 15 with more set, and "after" it would
    // give 16 to 25 without.
    std::size_t from = 0;
    std::size_t to = messages.size();
    bool more = false;
    if (const auto before = query.find("before"); before != query.end()) {
        // An unknown id is found at the end of the list, so `to` becomes the full size and the
        // newest page is returned.
        to = static_cast<std::size_t>(position(before->second) - messages.begin());
        from = to > pageSize ? to - pageSize : 0;
        more = from > 0;
    } else if (const auto after = query.find("after"); after != query.end()) {
        const auto found = position(after->second);
        // The extra one skips the named message itself. An unknown id starts at the end and gives
        // an empty page with nothing more to fetch.
        from = found == messages.end() ? messages.size() : static_cast<std::size_t>(found - messages.begin()) + 1;
        to = std::min(messages.size(), from + pageSize);
        more = to < messages.size();
    } else {
        // Without a position the newest page is sent. Here, as with "before", more means older
        // messages remain; with "after" it means newer ones do.
        from = messages.size() > pageSize ? messages.size() - pageSize : 0;
        more = from > 0;
    }
    json::Json list = json::Json::array();
    for (std::size_t i = from; i < to; ++i) list.push_back(messageJson(*messages[i]));
    return reply::json({{"thread", "t-" + *accountID}, {"status", "open"}, {"messages", list}, {"more", more}});
}

FakeReply SupportRoutes::send(const ReceivedRequest& request) {
    const auto accountID = account(request);
    if (!accountID) return reply::unknownDevice();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto requestID = stringMember(*body, "requestID");
    const auto text = stringMember(*body, "text");
    const auto image = stringMember(*body, "image");
    // Text and image must both be present as strings, though either may be empty. An empty
    // requestID is refused because it could not tell a repeat from a new message.
    if (!requestID || requestID->empty() || !text || !image) return reply::badRequest();
    if (text->size() > maximumTextBytes) return reply::failure(400, "Сообщение слишком длинное");
    std::string jpeg;
    if (!image->empty()) {
        const auto bytes = base64::decode(*image);
        if (!bytes || !looksLikeJpeg(*bytes) || bytes->size() > maximumImageBytes) {
            return reply::failure(400, "Вложение должно быть фотографией JPEG");
        }
        jpeg = toString(*bytes);
    }
    // Spaces and line breaks alone do not make a message, but a photo may come without text.
    if (jpeg.empty() && text->find_first_not_of(" \t\r\n") == std::string::npos) {
        return reply::failure(400, "Напишите сообщение");
    }
    std::lock_guard lock(mutex_);
    auto& current = thread(*accountID);
    // A repeated requestID returns the id of the message already stored and adds nothing, so a
    // client can retry after losing an answer. Looking and adding happen under one lock, so two
    // copies arriving together cannot both be stored.
    for (const auto& message : current.messages) {
        if (message.requestID == *requestID) return reply::json({{"id", message.id}});
    }
    const Date now = Date::fromUnix(std::floor(context_.now().unixSeconds()));
    Message sent{"m" + std::to_string(nextMessage_++), "user", "Вы", *text, std::move(jpeg), now, *requestID};
    // The id is copied out before the message is moved into the thread, since the answer still
    // needs it.
    const std::string id = sent.id;
    current.messages.push_back(std::move(sent));
    // The reply is stored at once but dated answerDelay after the message, so it stays hidden and
    // uncounted until then. Its requestID is empty and so cannot match a request.
    Message answer{"m" + std::to_string(nextMessage_++), "support", "Поддержка",
                   "Спасибо, сообщение получено! Это автоматический ответ сервиса разработки.", {}, now + answerDelay, {}};
    current.messages.push_back(std::move(answer));
    context_.log("support message from account " + *accountID);
    return reply::json({{"id", id}});
}

FakeReply SupportRoutes::read(const ReceivedRequest& request) {
    const auto accountID = account(request);
    if (!accountID) return reply::unknownDevice();
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    const auto id = body ? stringMember(*body, "id") : std::nullopt;
    if (!id) return reply::badRequest();
    std::lock_guard lock(mutex_);
    auto& current = thread(*accountID);
    const auto messages = shown(current);
    // The read mark moves only to a message already shown. An id that is unknown or still hidden
    // changes nothing, yet the answer is still ok.
    if (std::any_of(messages.begin(), messages.end(), [&](const Message* m) { return m->id == *id; })) {
        current.readUpTo = *id;
    }
    return reply::json({{"ok", true}});
}

FakeReply SupportRoutes::unread(const ReceivedRequest& request) {
    const auto accountID = account(request);
    if (!accountID) return reply::unknownDevice();
    std::lock_guard lock(mutex_);
    auto& current = thread(*accountID);
    const auto messages = shown(current);
    // Counting starts just after the read mark, or from the first message if the mark is not in
    // the list.
    std::size_t start = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i]->id == current.readUpTo) start = i + 1;
    }
    std::int64_t count = 0;
    std::string lastID;
    // The user's own messages neither count nor become lastID. With m1 a read greeting, m2 from
    // the user and m3 the reply, start is 1, the count is 1 and lastID is m3.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i]->sender == "user") continue;
        lastID = messages[i]->id;
        if (i >= start) ++count;
    }
    return reply::json({{"count", count}, {"lastID", lastID}});
}

FakeReply SupportRoutes::image(const ReceivedRequest& request) {
    const auto accountID = account(request);
    if (!accountID) return reply::unknownDevice();
    // What follows the images prefix is the message id; install() registers this handler under
    // that same prefix.
    const std::string id = request.path().substr(supportPath.size() + std::string_view("/images/").size());
    std::lock_guard lock(mutex_);
    // Only the caller's own thread is searched, so an id from another account gets the same 404 as
    // an unknown id or a message without a photo.
    for (const auto* message : shown(thread(*accountID))) {
        if (message->id == id && !message->image.empty()) return reply::bytes(message->image, "image/jpeg");
    }
    return reply::failure(404, "Вложение не найдено");
}

}  // namespace qm::devservice
