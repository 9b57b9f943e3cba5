// The app's own symbols (small SVGs named like the system symbols they stand for), drawn in any colour.
#pragma once

#include <QQuickImageProvider>

namespace qm {

// Serves "image://symbol/<name>/<rrggbb>": the SVG ":/quillmere/symbols/<name>.svg"
// with its "currentColor" painted in the colour #rrggbb, at the requested
// size (24 x 24 when none is asked). An unknown name or colour gives an
// empty image. PimSymbol.qml builds these addresses.
class SymbolImageProvider : public QQuickImageProvider {
public:
    static constexpr const char* providerId = "symbol";

    SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace qm
