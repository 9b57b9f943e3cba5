/*
 * Draws a symbol by checking the id, loading the SVG it names from the app's resources, writing
 * the colour into its text and rendering that at the wanted size. A bad id or an unknown name logs
 * a warning and gives a null image.
 */
#include "app/shell/symbol_image_provider.hpp"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace qm {

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // Each side falls back by itself: a request of 48 x 0 gives 48 x 24.
    const QSize imageSize(requestedSize.width() > 0 ? requestedSize.width() : 24,
                          requestedSize.height() > 0 ? requestedSize.height() : 24);
    if (size) *size = imageSize;

    // Names are the symbol names: letters, digits and dots only, never a path.
    static const QRegularExpression form(QStringLiteral("^([a-z0-9.]+)/([0-9a-fA-F]{6})$"));
    const auto match = form.match(id);
    if (!match.hasMatch()) {
        qWarning("No symbol for \"%s\"", qUtf8Printable(id));
        return {};
    }
    QFile file(QStringLiteral(":/quillmere/symbols/%1.svg").arg(match.captured(1)));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("No symbol named \"%s\"", qUtf8Printable(match.captured(1)));
        return {};
    }
    QByteArray svg = file.readAll();
    // The colour goes in before parsing, so every "currentColor" in the file takes it.
    svg.replace("currentColor", QByteArray("#") + match.captured(2).toLatin1());

    QSvgRenderer renderer(svg);
    QImage image(imageSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever the symbol does not
    // paint.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return image;
}

}  // namespace qm
