/*
 * Holds the shared helpers that read a request and shape its answer. The readers return an empty
 * result for bad input instead of throwing, so a handler can turn it straight into one of the
 * ready-made failures. Those failures all pass through one function, which keeps the error format
 * the same across groups.
 */
#include "devservice/routes/route_group.hpp"

#include <boost/url/parse.hpp>

namespace qm::devservice {

namespace reply {

FakeReply json(const json::Json& body, int status) { return FakeReply::json(body.dump(), status); }

FakeReply failure(int status, std::string_view text) {
    return json(json::Json{{"error", std::string(text)}}, status);
}

FakeReply wrongMethod() { return failure(405, "Метод не поддерживается"); }
FakeReply badRequest() { return failure(400, "Некорректный запрос"); }
FakeReply unknownDevice() { return failure(401, "Устройство не найдено. Войдите снова"); }

FakeReply bytes(std::string body, std::string contentType) {
    FakeReply answer;
    answer.headers = {{"Content-Type", std::move(contentType)}};
    answer.body = std::move(body);
    return answer;
}

}  // namespace reply

// Malformed JSON makes the parser throw, which ends as none, and so does valid JSON that is an
// array or a bare value. Callers can therefore look up members without checking the type again.
std::optional<json::Json> jsonBody(const ReceivedRequest& request) {
    try {
        auto parsed = json::parse(request.body);
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The scheme is matched with exact case and one space. "Bearer " with nothing after it gives none,
// so a returned token is never empty.
std::optional<std::string> bearerToken(const ReceivedRequest& request) {
    const auto header = request.header("Authorization");
    static constexpr std::string_view scheme = "Bearer ";
    if (!header || !header->starts_with(scheme) || header->size() == scheme.size()) return std::nullopt;
    return header->substr(scheme.size());
}

std::map<std::string, std::string> queryItems(const ReceivedRequest& request) {
    std::map<std::string, std::string> items;
    // A target that does not parse gives an empty map, which callers see as a request without
    // query items.
    const auto parsed = boost::urls::parse_origin_form(request.target);
    if (!parsed) return items;
    for (const auto& param : parsed->params()) items[std::string(param.key)] = std::string(param.value);
    return items;
}

// A member of the wrong type is treated as missing, while an empty string is returned as a value;
// a caller that needs text must check for that.
std::optional<std::string> stringMember(const json::Json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace qm::devservice
