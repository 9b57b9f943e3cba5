#include "devservice/routes/web_routes.hpp"

namespace qm::devservice {
namespace {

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
    (void)context_;
}

}  // namespace qm::devservice
