#include "app/shell/product_site.hpp"

#include <QQmlEngine>

#include "platform/core/url.hpp"

namespace qm {

std::string ProductSite::webHost() { return QUILLMERE_WEB_HOST; }

QUrl ProductSite::privacyPage() { return privacyPageOf(webHost()); }

QUrl ProductSite::privacyPageOf(const std::string& host) {
    const auto site = Url::parse("https://" + host);
    if (!site || site->host().empty() || site->encodedPath().size() > 0) return {};
    return QUrl(QString::fromStdString(site->appendingPathSegments({"privacy.html"}).text()));
}

void ProductSite::useWebHost(QQmlEngine& engine, const std::string& host) {
    const int type = qmlTypeId("Quillmere", 1, 0, "ProductSite");
    auto* site = engine.singletonInstance<ProductSite*>(type);
    if (!site || site->host_ == host) return;
    site->host_ = host;
    Q_EMIT site->webHostChanged();
}

}  // namespace qm
