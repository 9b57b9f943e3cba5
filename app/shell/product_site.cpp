/*
 * Builds the product site's links from one host per QML engine: a host given to useWebHost is kept
 * as an engine property, which create() reads when the singleton is made, falling back to the
 * built-in host.
 */
#include "app/shell/product_site.hpp"

#include <QQmlEngine>

#include "platform/core/url.hpp"

namespace qm {

std::string ProductSite::webHost() { return QUILLMERE_WEB_HOST; }

QUrl ProductSite::privacyPage() { return privacyPageOf(webHost()); }

QUrl ProductSite::privacyPageOf(const std::string& host) {
    const auto site = Url::parse("https://" + host);
    // A setting that carries a path is refused: "host/a" gives an empty URL, not a page below /a.
    if (!site || site->host().empty() || site->encodedPath().size() > 0) return {};
    return QUrl(QString::fromStdString(site->appendingPathSegments({"privacy.html"}).text()));
}

namespace {
// The engine's property that holds the host a development build was given.
constexpr const char* webHostProperty = "quillmereWebHost";
}  // namespace

void ProductSite::useWebHost(QQmlEngine& engine, const std::string& host) {
    // Stored before the instance is fetched: if singletonInstance has to make it, create() already
    // reads this host and the comparison below finds nothing to change.
    engine.setProperty(webHostProperty, QString::fromStdString(host));
    // Already made for this engine: it follows at once.
    const int type = qmlTypeId("Quillmere", 1, 0, "ProductSite");
    // The module is not registered yet, so the property alone carries the host to create().
    if (type < 0) return;
    auto* site = engine.singletonInstance<ProductSite*>(type);
    if (!site || site->host_ == host) return;
    site->host_ = host;
    Q_EMIT site->webHostChanged();
}

ProductSite* ProductSite::create(QQmlEngine* engine, QJSEngine*) {
    const QVariant given = engine ? engine->property(webHostProperty) : QVariant();
    return new ProductSite(given.isValid() ? given.toString().toStdString() : webHost());
}

}  // namespace qm
