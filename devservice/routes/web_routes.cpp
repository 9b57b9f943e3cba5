/*
 * Serves two fixed paths with Russian HTML from one shared template. The account page varies only
 * with its query string, and the handlers capture nothing, so requests share no state.
 */
#include "devservice/routes/web_routes.hpp"

namespace qm::devservice {
namespace {

// Both arguments go into the markup unescaped, the title twice, so callers must pass text that is
// already valid HTML.
std::string page(std::string_view title, std::string_view body) {
    return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
           "</title></head><body style=\"font-family: sans-serif; max-width: 40em; margin: 3em auto\"><h1>" +
           std::string(title) + "</h1>" + std::string(body) + "</body></html>\n";
}

}  // namespace

void WebRoutes::install(test::FakeControlPlane& plane) {
    plane.route("/privacy.html", [](const ReceivedRequest&) {
        return reply::bytes(page("Конфиденциальность",
                                 "<p>Это страница сервиса разработки Квиллмира. Здесь будет политика "
                                 "конфиденциальности сервиса.</p>"),
                            "text/html; charset=utf-8");
    });
    plane.route("/account", [](const ReceivedRequest& request) {
        const auto items = queryItems(request);
        const auto account = items.find("account");
        const bool cash = items.contains("cash");
        std::string body = "<p>Это личный кабинет сервиса разработки Квиллмира";
        // The value comes from the URL and is shown only if made of "u" and digits: "u12" appears,
        // "u12<b>" is left out and the page still loads. The empty check is needed because
        // find_first_not_of gives npos for an empty string too.
        if (account != items.end() && !account->second.empty() &&
            account->second.find_first_not_of("u0123456789") == std::string::npos) {
            body += " для аккаунта " + account->second;
        }
        body += ". Здесь продлевают доступ, добавляют устройства и трафик.</p>";
        // Only the key's presence counts, so "cash=0" shows this line as well.
        if (cash) body += "<p>Оплата картой доступна.</p>";
        return reply::bytes(page("Личный кабинет", body), "text/html; charset=utf-8");
    });
    (void)context_;
}

}  // namespace qm::devservice
