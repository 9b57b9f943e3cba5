#include "app/shell/product_site.hpp"

#include "platform/core/url.hpp"

namespace qm {

std::string ProductSite::webHost() { return QUILLMERE_WEB_HOST; }

QUrl ProductSite::privacyPage() {
    const auto site = Url::parse("https://" + webHost());
    if (!site || site->host().empty() || site->encodedPath().size() > 0) return {};
    return QUrl(QString::fromStdString(site->appendingPathSegments({"privacy.html"}).text()));
}

}  // namespace qm
